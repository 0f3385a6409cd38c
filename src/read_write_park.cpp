// Sleeping on a word for the read-write mutexes (see read_write_park.hpp).
//
// The futex sleep is not a cancellation point by itself, so the thread switches to
// asynchronous cancellation for the length of the system call only: a cancel that
// is already pending, or that comes while it sleeps, acts at once, and nothing but
// the system call and the switches around it runs with asynchronous cancellation on.
#include "read_write_park.hpp"

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <errno.h>
#include <pthread.h>

// The futex sleep on Linux unless the build asks for the portable one (VOREL_FUTEX=OFF).
#if defined(__linux__) && !defined(VOREL_NO_FUTEX)
#define VOREL_PARK_ON_FUTEX 1
#endif

#if defined(VOREL_PARK_ON_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vorel {
namespace detail {
namespace thread {

namespace {

#if defined(VOREL_PARK_ON_FUTEX)
// The address of one half of the word, which the kernel compares and sleeps on.
const std::uint32_t* futex_of(const std::atomic<std::uint64_t>& word, bool high) {
    static_assert(sizeof(std::atomic<std::uint64_t>) == 8, "the word is its two halves");
    const std::uint32_t* halves = reinterpret_cast<const std::uint32_t*>(&word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return halves + (high ? 0 : 1);
#else
    return halves + (high ? 1 : 0);
#endif
}

// The C library declares syscall() and pthread_setcanceltype() as never throwing, so
// a call to either sits in no unwinding region, and a cancellation that unwinds from
// inside one (pthread_setcanceltype acts at once on a cancel already pending) would
// end the process. Called through pointers of types that may throw, both unwind.
long (*volatile futex_call)(long, ...) = &syscall;
int (*volatile set_cancel_type)(int, int*) = &pthread_setcanceltype;

// The futex sleep with asynchronous cancellation on for its length only. Nothing in
// here needs cleaning up, so a cancellation may unwind from any instruction of it.
// ThreadSanitizer's instrumentation would add calls into its runtime and a
// clean-up of its own here, and a cancellation landing outside the clean-up's
// call sites ends the process: the function is never instrumented.
__attribute__((no_sanitize("thread"))) long cancellable_futex_wait(const std::uint32_t* word, std::uint32_t expected,
                                                                   const timespec* deadline, int& err) {
    int old_type;
    int res = set_cancel_type(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
    VOREL_ASSERT(res == 0);
    long woken = futex_call(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, expected,
                            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    err = errno;
    res = set_cancel_type(old_type, &old_type);
    VOREL_ASSERT(res == 0);
    return woken;
}
#endif

}  // namespace

#if defined(VOREL_PARK_ON_FUTEX)

bool park_wait(const std::atomic<std::uint64_t>& word, bool high, std::uint32_t expected, const timespec* deadline) {
    // The kernel refuses a negative time; such a deadline has long passed.
    if (deadline != nullptr && deadline->tv_sec < 0)
        return false;
    int err = 0;
    long res = cancellable_futex_wait(futex_of(word, high), expected, deadline, err);
    if (res == 0)
        return true;
    VOREL_ASSERT(err == EAGAIN || err == EINTR || err == ETIMEDOUT);
    return err != ETIMEDOUT || !deadline_passed(deadline);
}

void park_wake(const std::atomic<std::uint64_t>& word, bool high, std::uint32_t n) {
    const int count = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
    long res = syscall(SYS_futex, futex_of(word, high), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
    VOREL_ASSERT(res >= 0);
}

#else

namespace {

// Sleepers on words that hash to one stripe share its mutex and condition; a wake
// broadcasts, and every sleeper re-reads its own word.
struct stripe {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
};
stripe g_stripes[64];

std::uint32_t half_of(std::uint64_t w, bool high) {
    return static_cast<std::uint32_t>(high ? w >> 32 : w);
}

stripe& stripe_of(const void* word) {
    return g_stripes[(reinterpret_cast<std::uintptr_t>(word) >> 4) % 64];
}

}  // namespace

// Holds a stripe's mutex; also released when a cancelled wait unwinds.
class stripe_lock {
public:
    explicit stripe_lock(stripe& s) : m_stripe(s) {
        int res = pthread_mutex_lock(&m_stripe.mutex);
        VOREL_ASSERT(res == 0);
    }
    ~stripe_lock() {
        int res = pthread_mutex_unlock(&m_stripe.mutex);
        VOREL_ASSERT(res == 0);
    }
    stripe_lock(const stripe_lock&) = delete;
    stripe_lock& operator=(const stripe_lock&) = delete;

private:
    stripe& m_stripe;  // its mutex is held for the life of this object
};

bool park_wait(const std::atomic<std::uint64_t>& word, bool high, std::uint32_t expected, const timespec* deadline) {
    if (deadline != nullptr && deadline->tv_sec < 0)
        return false;
    stripe& s = stripe_of(&word);
    int res = 0;
    {
        stripe_lock l(s);
        if (half_of(word.load(std::memory_order_seq_cst), high) == expected) {
            if (deadline != nullptr)
                res = pthread_cond_timedwait(&s.condition, &s.mutex, deadline);
            else
                res = pthread_cond_wait(&s.condition, &s.mutex);
        }
    }
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res == 0 || !deadline_passed(deadline);
}

void park_wake(const std::atomic<std::uint64_t>& word, bool, std::uint32_t) {
    stripe& s = stripe_of(&word);
    int res = pthread_mutex_lock(&s.mutex);
    VOREL_ASSERT(res == 0);
    res = pthread_cond_broadcast(&s.condition);
    VOREL_ASSERT(res == 0);
    res = pthread_mutex_unlock(&s.mutex);
    VOREL_ASSERT(res == 0);
}

#endif

}  // namespace thread
}  // namespace detail
}  // namespace vorel

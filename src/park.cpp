// Sleeping on a 32-bit word (see park.hpp).
#include "park.hpp"

#include <vorel/thread/detail/assert.hpp>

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

#if defined(VOREL_PARK_ON_FUTEX)

namespace {

// syscall() and pthread_setcanceltype() are declared as never throwing, so a call
// to either would sit in no unwinding region, and a cancellation unwinding out of
// one (pthread_setcanceltype acts at once on a cancel already pending) would end
// the process. Called through pointers of types that may throw, both unwind.
long (*volatile futex_call)(long, ...) = &syscall;
int (*volatile set_cancel_type)(int, int*) = &pthread_setcanceltype;

// The futex sleep with asynchronous cancellation on for its length only. Nothing
// in here needs cleaning up, so a cancellation may unwind from any instruction of
// it. ThreadSanitizer's instrumentation would add calls into its runtime and a
// clean-up of its own, and a cancellation landing outside the clean-up's call
// sites ends the process: the function is never instrumented. The kernel measures
// an absolute timeout on the monotonic clock unless told it is on the wall clock.
__attribute__((no_sanitize("thread"))) long cancellable_futex_wait(const std::uint32_t* address, std::uint32_t expected,
                                                                   const sleep_deadline* deadline, int& err) {
    const int on_wall_clock = deadline != nullptr && deadline->clock == CLOCK_REALTIME ? FUTEX_CLOCK_REALTIME : 0;
    const timespec* at = deadline != nullptr ? &deadline->at : nullptr;
    int old_type;
    int res = set_cancel_type(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
    VOREL_ASSERT(res == 0);
    long slept = futex_call(SYS_futex, address, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | on_wall_clock, expected, at,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
    err = errno;
    res = set_cancel_type(old_type, &old_type);
    VOREL_ASSERT(res == 0);
    return slept;
}

}  // namespace

bool park_wait(const std::uint32_t* address, std::uint32_t expected, const sleep_deadline* deadline) {
    if (deadline != nullptr && before_epoch(*deadline))
        return false;
    int err = 0;
    if (cancellable_futex_wait(address, expected, deadline, err) == 0)
        return true;
    VOREL_ASSERT(err == EAGAIN || err == EINTR || err == ETIMEDOUT);
    return err != ETIMEDOUT || !deadline_passed(deadline);
}

// EFAULT: the word's object was destroyed and its memory given back before this late wake.
void park_wake(const std::uint32_t* address, std::uint32_t n) {
    const int count = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
    long res = syscall(SYS_futex, address, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
    VOREL_ASSERT(res >= 0 || errno == EFAULT);
}

#else

namespace {

class sleeper;

// The sleepers on words whose addresses hash to one stripe, in the order they
// came, under the stripe's mutex. A waker changes its word before it takes the
// mutex, and a sleeper tests its word and joins the list under it, so no wake
// falls between the test and the sleep; a wake takes its sleepers out of the
// list and signals each one's own condition, so it reaches exactly the threads
// asleep on its word, as many as it names, as a futex wake does.
struct stripe {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    sleeper* first = nullptr;
    sleeper* last = nullptr;
};
const std::uintptr_t stripe_count = 64;
stripe g_stripes[stripe_count];

stripe& stripe_of(const std::uint32_t* address) {
    return g_stripes[(reinterpret_cast<std::uintptr_t>(address) >> 4) % stripe_count];
}

// Holds a stripe's mutex; also released when a cancelled sleep unwinds with it
// held again.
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

// One thread asleep on a word: in its stripe's list from before it sleeps until
// a wake takes it out, or until it leaves by itself (its deadline, a spurious
// return, a cancellation, as the unwinding passes). Lives on the sleeper's stack,
// made and destroyed with the stripe's mutex held, which a wake holds too for as
// long as it touches the sleeper.
class sleeper {
public:
    sleeper(stripe& s, const std::uint32_t* address) : m_stripe(s), m_address(address) {
        m_made = pthread_cond_init(&m_condition, nullptr) == 0;
        if (!m_made)
            return;
        m_previous = s.last;
        (s.last != nullptr ? s.last->m_next : s.first) = this;
        s.last = this;
    }
    ~sleeper() {
        if (!m_made)
            return;
        if (!m_woken)
            leave();
        int res = pthread_cond_destroy(&m_condition);
        VOREL_ASSERT(res == 0);
    }
    sleeper(const sleeper&) = delete;
    sleeper& operator=(const sleeper&) = delete;

    // Whether it could make its condition and so sleep; a thread that cannot
    // returns at once, as after a spurious wake-up, and its caller looks again.
    bool made() const { return m_made; }
    bool woken() const { return m_woken; }
    const std::uint32_t* address() const { return m_address; }
    sleeper* next() const { return m_next; }

    // Until a wake or the deadline (null: none), on the deadline's clock; the
    // result of the condition wait.
    int sleep(const sleep_deadline* deadline) {
        if (deadline == nullptr)
            return pthread_cond_wait(&m_condition, &m_stripe.mutex);
        if (deadline->clock == CLOCK_REALTIME)
            return pthread_cond_timedwait(&m_condition, &m_stripe.mutex, &deadline->at);
        return pthread_cond_clockwait(&m_condition, &m_stripe.mutex, deadline->clock, &deadline->at);
    }

    // Takes the sleeper out of the list and lets it go; by the waker, with the
    // stripe's mutex held, so the signal has returned before the sleeper, which
    // needs the mutex back first, can destroy its condition.
    void wake() {
        leave();
        m_woken = true;
        int res = pthread_cond_signal(&m_condition);
        VOREL_ASSERT(res == 0);
    }

private:
    void leave() {
        (m_previous != nullptr ? m_previous->m_next : m_stripe.first) = m_next;
        (m_next != nullptr ? m_next->m_previous : m_stripe.last) = m_previous;
    }

    stripe& m_stripe;                // whose mutex guards everything below
    const std::uint32_t* m_address;  // the word slept on, compared by address only
    pthread_cond_t m_condition;      // signalled by the wake that takes it out
    sleeper* m_previous = nullptr;   // the neighbours in the stripe's list
    sleeper* m_next = nullptr;
    bool m_made = false;   // m_condition was made, and the sleeper is listed
    bool m_woken = false;  // a wake took it out of the list
};

}  // namespace

// A sleeper that a wake chose has consumed that wake, however its own wait ended.
bool park_wait(const std::uint32_t* address, std::uint32_t expected, const sleep_deadline* deadline) {
    if (deadline != nullptr && before_epoch(*deadline))
        return false;
    stripe& s = stripe_of(address);
    stripe_lock held(s);
    if (__atomic_load_n(address, __ATOMIC_SEQ_CST) != expected)
        return true;
    sleeper me(s, address);
    if (!me.made())
        return true;
    int res = me.sleep(deadline);
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res == 0 || me.woken() || !deadline_passed(deadline);
}

// Only the word's address is used, never its contents, so a late wake is harmless.
void park_wake(const std::uint32_t* address, std::uint32_t n) {
    stripe& s = stripe_of(address);
    stripe_lock held(s);
    sleeper* p = s.first;
    while (p != nullptr && n > 0) {
        sleeper* const next = p->next();
        if (p->address() == address) {
            p->wake();
            --n;
        }
        p = next;
    }
}

#endif

}  // namespace thread
}  // namespace detail
}  // namespace vorel

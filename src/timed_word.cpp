// The contended paths of the timed kinds' lock word (the word is described in
// detail/native_mutex.hpp). Four rules keep it sound:
//
// W1 Only a compare-and-swap from a word without held and without pending takes
//    the mutex, so nobody takes it while a condition waiter may be between its
//    release and its block.
// W2 pending is set only with the gate held, and cleared only with the gate held;
//    a condition waiter keeps the gate from the release until its native wait has
//    blocked, so whoever clears pending does so after that moment.
// W3 A release that finds a locker counted and waking clear sets waking and wakes
//    one, in the same compare-and-swap that releases; a counted locker never
//    sleeps, and never takes the mutex, leaving waking set; and a counted locker
//    that leaves without the mutex clears waking, and wakes the next when the
//    mutex is free. So while waking is set some counted locker is awake, or about
//    to be, and will look again, and nobody stays asleep on a free mutex.
// W4 A counted locker sleeps only on the word it last read, so a release between
//    that read and the sleep makes the sleep return at once.
//
// Nothing of the mutex is touched after the compare-and-swap that releases it but
// the word's address, for the wake: the woken locker may already have taken,
// released and destroyed the mutex (park_wake copes).
#include <vorel/thread/detail/native_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>

#include "cpu_relax.hpp"
#include "deadline.hpp"
#include "park.hpp"

namespace vorel {
namespace detail {
namespace thread {

namespace {

// How many times a locker polls a held word, with a pause between polls, before
// it counts itself and sleeps: well under a microsecond. Measured in the
// contended counter on a busy machine, 100 and 400 polls lost up to half the
// throughput of 20, since spinners fight the holder for the word's cache line,
// and no spin at all lost as much again, since every hand-over became a sleep.
const int spin_limit = 20;

}  // namespace

timed_lock_word::timed_lock_word() : m_state(0) {
    int res = pthread_mutex_init(&m_gate, nullptr);
    if (res != 0)
        throw thread_resource_error();
}

timed_lock_word::~timed_lock_word() {
    VOREL_ASSERT(m_state == 0);
    int res = pthread_mutex_destroy(&m_gate);
    VOREL_ASSERT(res == 0);
}

// W2: with the gate taken, no condition waiter is between release and block.
// Clearing pending is a release: whoever takes the mutex next, through the word
// alone, must also see what the waiter did before its native wait gave the gate
// up (it read its condition, which may be destroyed once the mutex is taken).
void timed_lock_word::pass_gate() {
    int res = pthread_mutex_lock(&m_gate);
    VOREL_ASSERT(res == 0);
    m_state.fetch_and(~pending, std::memory_order_release);
    res = pthread_mutex_unlock(&m_gate);
    VOREL_ASSERT(res == 0);
}

bool timed_lock_word::acquire_contended(const sleep_deadline* deadline) {
    for (int i = 0; i < spin_limit; ++i) {
        std::uint32_t w = m_state.load(std::memory_order_relaxed);
        if ((w & pending) != 0)
            break;
        if ((w & held) == 0 && m_state.compare_exchange_weak(w, w | held, std::memory_order_acquire))
            return true;
        cpu_relax();
    }

    // W3: a locker that leaves the loop without the mutex (its deadline passed, or
    // it was cancelled asleep or as it woke) may have been the one a release woke;
    // it clears waking, and wakes the next while the mutex is free, or that one
    // would sleep on a free mutex.
    class counted_sleeper {
    public:
        explicit counted_sleeper(timed_lock_word& w) : m_word(w), m_counted(true) {
            m_word.m_state.fetch_add(one_sleeper, std::memory_order_relaxed);
        }
        ~counted_sleeper() {
            if (!m_counted)
                return;
            std::uint32_t w = m_word.m_state.load(std::memory_order_relaxed);
            std::uint32_t next;
            do {
                next = (w - one_sleeper) & ~waking;
                if ((next & held) == 0 && next >= one_sleeper)
                    next |= waking;
            } while (!m_word.m_state.compare_exchange_weak(w, next, std::memory_order_relaxed));
            if ((next & waking) != 0)
                park_wake(sleep_word(m_word.m_state), 1);
        }
        void took_the_mutex() { m_counted = false; }  // the take itself uncounted it
        counted_sleeper(const counted_sleeper&) = delete;
        counted_sleeper& operator=(const counted_sleeper&) = delete;

    private:
        timed_lock_word& m_word;
        bool m_counted;
    };

    counted_sleeper counted(*this);
    std::uint32_t w = m_state.load(std::memory_order_relaxed);
    bool in_time = true;
    for (;;) {
        if ((w & pending) != 0) {
            pass_gate();
            w = m_state.load(std::memory_order_relaxed);
        } else if ((w & held) == 0) {
            // W1; the sleeper count drops, and waking clears (W3), in the same step.
            if (m_state.compare_exchange_weak(w, ((w - one_sleeper) & ~waking) | held, std::memory_order_acquire)) {
                counted.took_the_mutex();
                return true;
            }
        } else if (!in_time) {
            // Held at the last look after the deadline.
            return false;
        } else if ((w & waking) != 0) {
            // W3: this locker is awake, so the next release must wake one again.
            m_state.compare_exchange_weak(w, w & ~waking, std::memory_order_relaxed);
        } else {
            in_time = park_wait(sleep_word(m_state), w, deadline);  // W4
            w = m_state.load(std::memory_order_relaxed);
        }
    }
}

// The deadline is converted once, so waking and sleeping again never moves it.
bool timed_lock_word::acquire_contended(const xtime& xt) {
    const sleep_deadline deadline = wall_deadline(xt);
    return acquire_contended(&deadline);
}

bool timed_lock_word::try_acquire_contended() {
    std::uint32_t w = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if ((w & held) != 0)
            return false;
        if ((w & pending) != 0) {
            pass_gate();
            w = m_state.load(std::memory_order_relaxed);
        } else if (m_state.compare_exchange_weak(w, w | held, std::memory_order_acquire)) {
            return true;
        }
    }
}

// W3: waking is set when a counted locker must be woken, that is when some are
// counted and none woken earlier has still to look.
std::uint32_t timed_lock_word::after_release(std::uint32_t w, std::uint32_t release_bits) {
    std::uint32_t next = w ^ release_bits;
    if (next >= one_sleeper && (next & waking) == 0)
        next |= waking;
    return next;
}

void timed_lock_word::release_contended(std::uint32_t w) {
    std::uint32_t next;
    do {
        VOREL_ASSERT((w & held) != 0);
        next = after_release(w, held);
    } while (!m_state.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed));
    if ((next & waking) != 0 && (w & waking) == 0)
        park_wake(sleep_word(m_state), 1);
}

// W2: the gate is taken before pending is set, and the condition's native wait
// releases it only once the waiter has blocked.
pthread_mutex_t* timed_lock_word::release_for_wait() {
    int res = pthread_mutex_lock(&m_gate);
    VOREL_ASSERT(res == 0);
    std::uint32_t w = m_state.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        VOREL_ASSERT((w & held) != 0);
        next = after_release(w, held | pending);
    } while (!m_state.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed));
    if ((next & waking) != 0 && (w & waking) == 0)
        park_wake(sleep_word(m_state), 1);
    return &m_gate;
}

// The condition's native wait has taken the gate back, so no other waiter is
// between release and block (W2): pending, if set, can go. The gate is released
// before the relock may sleep, since the holder needs it for its own wait.
void timed_lock_word::acquire_after_wait() {
    m_state.fetch_and(~pending, std::memory_order_release);  // a release, as in pass_gate
    int res = pthread_mutex_unlock(&m_gate);
    VOREL_ASSERT(res == 0);
    acquire();
}

}  // namespace thread
}  // namespace detail
}  // namespace vorel

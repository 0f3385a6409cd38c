// The contended paths of the timed kinds' lock word (the word is described in
// detail/native_mutex.hpp). Four rules keep it sound:
//
// W1 A locker returns holding the mutex only from a word it took without pending,
//    or after it has passed the gate: so nobody returns holding it while a
//    condition waiter may be between its release and its block. A compare-and-swap
//    takes only a word without pending; the exchange of the sleeping loop may take
//    a pending one, and its locker then passes the gate before it returns.
// W2 pending is set only with the gate held, and cleared only with the gate held;
//    a condition waiter keeps the gate from the release until its native wait has
//    blocked, so whoever clears pending, or passes the gate, does so after that
//    moment.
// W3 contended is set only on a held word, by a locker that will sleep on it or
//    is leaving without the mutex, and only a release clears it; the release that
//    clears it wakes one sleeper. A woken locker takes the word with the mark
//    again, since others may still sleep, or marks the held word and sleeps. One
//    that leaves instead (its deadline passed, or it was cancelled asleep or as it
//    woke) may have taken the wake meant for another: it leaves the mark on a held
//    word, or wakes one on a free one. So while anyone sleeps, the word is marked
//    or a woken locker is on its way to look again, and nobody stays asleep on a
//    free mutex.
// W4 A locker sleeps only on the marked word it last read or wrote, so a release
//    between that moment and the sleep makes the sleep return at once.
//
// Nothing of the mutex is touched after the exchange that releases it but the
// word's address, for the wake: the woken locker may already have taken,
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

// How many times a locker polls a held word that nobody has marked, with a pause
// between polls, before it marks the word and sleeps: a few hundred nanoseconds.
// Spinners share the word's cache line with the holder, and in the contended
// counter every poll beyond a handful cost throughput: 20 polls lost about a
// quarter of it at four threads and 100 polls over half, against 5 or none. A word
// already marked has a locker asleep on it, so the holder's release goes to the
// kernel whatever a spinner does, and the spin stops there.
const int spin_limit = 5;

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

// W3: the leaving locker cannot tell whether a release woke it, so it acts as if
// one had: the holder's release will wake another, or, on a free word, it wakes
// one itself, which then looks again.
void timed_lock_word::hand_on() {
    std::uint32_t w = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if ((w & held) == 0) {
            park_wake(sleep_word(m_state), 1);
            return;
        }
        if ((w & contended) != 0 || m_state.compare_exchange_weak(w, w | contended, std::memory_order_relaxed))
            return;
    }
}

bool timed_lock_word::acquire_contended(const sleep_deadline* deadline) {
    for (int i = 0; i < spin_limit; ++i) {
        std::uint32_t w = m_state.load(std::memory_order_relaxed);
        if ((w & (pending | contended)) != 0)
            break;
        if ((w & held) == 0 && m_state.compare_exchange_weak(w, held, std::memory_order_acquire))
            return true;
        cpu_relax();
    }

    // Runs hand_on when the locker leaves the loop by a cancellation of its sleep.
    class sleeping_locker {
    public:
        explicit sleeping_locker(timed_lock_word& w) : m_word(w), m_leaving(true) {}
        ~sleeping_locker() {
            if (m_leaving)
                m_word.hand_on();
        }
        void returns() { m_leaving = false; }
        sleeping_locker(const sleeping_locker&) = delete;
        sleeping_locker& operator=(const sleeping_locker&) = delete;

    private:
        timed_lock_word& m_word;
        bool m_leaving;
    };

    const std::uint32_t marked = held | contended;
    sleeping_locker locker(*this);
    bool in_time = true;
    for (;;) {
        std::uint32_t w = m_state.load(std::memory_order_relaxed);
        if ((w & pending) != 0) {
            pass_gate();
            continue;
        }
        // W3: taken or marked in one step, with the mark kept for other sleepers.
        if (w != marked)
            w = m_state.exchange(marked, std::memory_order_acquire);
        if ((w & held) == 0) {
            locker.returns();
            if ((w & pending) != 0)
                pass_gate();  // W1
            return true;
        }
        if (!in_time) {
            // Held at the last look after the deadline, and marked (W3).
            locker.returns();
            return false;
        }
        in_time = park_wait(sleep_word(m_state), marked, deadline);  // W4
    }
}

// The deadline is converted once, so waking and sleeping again never moves it.
bool timed_lock_word::acquire_contended(const xtime& xt) {
    const sleep_deadline deadline = wall_deadline(xt);
    return acquire_contended(&deadline);
}

bool timed_lock_word::acquire_contended(const steady_point& t) {
    const sleep_deadline deadline = steady_deadline(t);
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

// W3: the inline release found the word marked; only the holder clears held, so
// the exchange sees it still held, perhaps marked since.
void timed_lock_word::release_contended() {
    std::uint32_t w = m_state.exchange(0, std::memory_order_release);
    VOREL_ASSERT((w & held) != 0);
    if ((w & contended) != 0)
        park_wake(sleep_word(m_state), 1);
}

// W2: the gate is taken before pending is set, and the condition's native wait
// releases it only once the waiter has blocked. W3: the mark goes with the
// release, so its sleeper is woken; it finds the word pending and waits at the gate.
pthread_mutex_t* timed_lock_word::release_for_wait() {
    int res = pthread_mutex_lock(&m_gate);
    VOREL_ASSERT(res == 0);
    std::uint32_t w = m_state.exchange(pending, std::memory_order_release);
    VOREL_ASSERT((w & held) != 0);
    if ((w & contended) != 0)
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

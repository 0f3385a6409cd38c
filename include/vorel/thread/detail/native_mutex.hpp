// The families that the mutex kinds are written once in:
//
//   class native_mutex;            // mutex, try_mutex: one native mutex, inline locks
//   class native_recursive_mutex;  // recursive_mutex, recursive_try_mutex
//   class timed_lock_word;         // timed_mutex, recursive_timed_mutex: one atomic word
//   class owner_record;            // which thread holds a mutex, for the holder to ask
//
// Each kind derives privately from its family and names the operations it offers,
// so a kind without a try-lock has none to call. Users never name these classes.
#ifndef VOREL_THREAD_DETAIL_NATIVE_MUTEX_HPP
#define VOREL_THREAD_DETAIL_NATIVE_MUTEX_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/xtime.hpp>

#include <atomic>
#include <cstdint>

#include <pthread.h>

namespace vorel {
namespace detail {
namespace thread {

struct timed_lock_word_test_access;  // defined by the tests only
struct sleep_deadline;               // an absolute point and its clock, defined by the library

// The failure mapping of native_mutex's inline operations, out of line so that the
// quiet path is the POSIX call and one test: lock_error for EDEADLK (the holder
// locks again) and EPERM (a thread that does not hold it unlocks); an assertion
// on every other result.
void native_lock_failed(int res);
bool native_trylock_failed(int res);  // false for EBUSY
void native_unlock_failed(int res);

// One native mutex with default attributes (error-checking in a checked build).
// Ownership is the native mutex itself, so a condition wait needs no bookkeeping:
// the caller keeps holding it, and the condition's native wait releases and
// re-takes it.
class native_mutex : private noncopyable {
protected:
    struct cv_state {
        pthread_mutex_t* pmutex;  // the native mutex a condition wait releases and re-takes
    };

    native_mutex();   // throws thread_resource_error when the native mutex cannot be made
    ~native_mutex();  // the mutex must be free

    void do_lock() {
        int res = pthread_mutex_lock(&m_mutex);
        if (res != 0)
            native_lock_failed(res);
    }
    bool do_trylock() {  // true when taken; false when another thread holds it
        int res = pthread_mutex_trylock(&m_mutex);
        return res == 0 || native_trylock_failed(res);
    }
    void do_unlock() {
        int res = pthread_mutex_unlock(&m_mutex);
        if (res != 0)
            native_unlock_failed(res);
    }
    void do_lock(cv_state&) {}
    void do_unlock(cv_state& state) { state.pmutex = &m_mutex; }

    pthread_mutex_t m_mutex;  // the lock itself
};

// A native recursive mutex kept at native depth one while held, with the depth
// counted beside it, so the single native release inside a condition wait frees
// the mutex at any depth.
class native_recursive_mutex : private noncopyable {
protected:
    struct cv_state {
        long count;               // the depth held when the condition wait began
        pthread_mutex_t* pmutex;  // m_mutex, released by the condition's native wait
    };

    native_recursive_mutex();   // throws thread_resource_error when the native mutex cannot be made
    ~native_recursive_mutex();  // the mutex must be free

    void do_lock();
    bool do_trylock();  // true when taken or deepened; the holder's try always succeeds
    void do_unlock();
    void do_lock(cv_state& state);    // restores the saved depth
    void do_unlock(cv_state& state);  // gives up the whole depth

private:
    void deepen();  // after a native lock by the caller: counts it, at native depth one
#if VOREL_CHECKED
    bool held_by_caller();  // whether the calling thread holds the mutex
#endif

protected:
    pthread_mutex_t m_mutex;  // recursive native mutex, at native depth one while held
    unsigned int m_count;     // depth; touched only by the thread holding m_mutex
};

// The lock of the timed kinds: one 32-bit atomic word, so that taking a free
// mutex and giving it back with nobody waiting are one atomic operation each,
// inline. The word is
//
//   bit 0  held
//   bit 1  pending: a condition wait has released the mutex and its waiter may not
//          have blocked yet; no locker returns holding the mutex until it has
//   bit 2  contended: set only on a held word, by a locker that may sleep; the
//          release that clears it wakes one sleeper
//
// A locker that finds the mutex held spins briefly, then takes the word by
// exchange to held and contended, and sleeps on it (src/park.hpp) while the
// exchange finds it held, until a release wakes it or its deadline passes. Since the mark is not a
// count, the lock that follows a sleep keeps it, and its release makes one wake
// that may find nobody. There is no fairness: a locker that comes along while
// the woken one is on its way may take the mutex first. A locker that leaves
// without the mutex (deadline, cancellation) leaves the mark on a held word, or
// wakes one in its place on a free one, so no wake it was given is lost.
//
// The gate is the native mutex a condition waits with: a condition wait holds it
// from the release until its native wait has blocked, and a locker that finds
// the word pending takes the gate (so waits for that moment) before it returns
// holding the mutex. Hence a thread that must take the mutex before it notifies
// cannot notify between the release and the block. The gate is held only for a
// few instructions at a time, never while a thread holds the mutex.
class timed_lock_word : private noncopyable {
    friend struct timed_lock_word_test_access;

protected:
    static constexpr std::uint32_t held = 1;
    static constexpr std::uint32_t pending = 2;
    static constexpr std::uint32_t contended = 4;

    struct cv_state {
        pthread_mutex_t* pmutex;  // the gate, held from the release until the waiter blocks
    };

    timed_lock_word();   // throws thread_resource_error when the gate cannot be made
    ~timed_lock_word();  // the mutex must be free and nobody waiting

    bool try_take() {  // the free mutex, in one compare-and-swap
        std::uint32_t free = 0;
        return m_state.compare_exchange_strong(free, held, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void acquire() {
        if (!try_take())
            acquire_contended(nullptr);
    }
    bool try_acquire() { return try_take() || try_acquire_contended(); }  // waits only for the gate
    template <typename Deadline>  // an xtime (wall clock) or a steady_point (monotonic clock)
    bool acquire_until(const Deadline& deadline) {
        return try_take() || acquire_contended(deadline);
    }
    void release() {
        std::uint32_t expected = held;
        if (!m_state.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
            release_contended();
    }
    pthread_mutex_t* release_for_wait();  // returns the gate, held
    void acquire_after_wait();            // entered with the gate held; returns it released

    // The lock operations after a try_take of the caller's own has just failed:
    // they start at the spin, sparing the word a second compare-and-swap.
    bool acquire_contended(const sleep_deadline* deadline);  // false when the deadline (null: none) passed
    bool acquire_contended(const xtime& xt);
    bool acquire_contended(const steady_point& t);
    bool try_acquire_contended();

private:
    void release_contended();  // the word is held and marked contended
    void pass_gate();          // waits until no condition waiter is between release and block
    void hand_on();            // for a locker that leaves without the mutex

    std::atomic<std::uint32_t> m_state;  // the word above; 0 when free and nobody waits
    pthread_mutex_t m_gate;              // held by a condition waiter until it blocks
};

// Which thread holds a mutex, kept by the holder: set once it has taken the
// mutex, cleared before it gives it back. Any thread may ask whether it is itself
// the holder; the answer is exact, since a thread's own clearing is visible to it,
// and a holder set after that is published with its thread.
class owner_record {
public:
    owner_record() : m_thread(pthread_t()), m_valid(false) {}

    void set(pthread_t self) {
        m_thread.store(self, std::memory_order_relaxed);
        m_valid.store(true, std::memory_order_release);
    }
    void clear() { m_valid.store(false, std::memory_order_relaxed); }
    bool is(pthread_t self) const {
        return m_valid.load(std::memory_order_acquire) && pthread_equal(m_thread.load(std::memory_order_relaxed), self);
    }
    bool any() const { return m_valid.load(std::memory_order_relaxed); }

private:
    std::atomic<pthread_t> m_thread;  // the holder; meaningful only while m_valid
    std::atomic<bool> m_valid;        // a holder is recorded
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif

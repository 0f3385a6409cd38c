// The native objects of the mutex kinds: a native mutex of a chosen type, and the
// internal objects of the kinds that keep lock state of their own beside a native
// mutex (timed_mutex, recursive_timed_mutex): an internal mutex, held only inside
// an operation, that guards that state, and a condition on which lockers sleep
// while the kind is held. Internal: every source that includes this file gets
// its own copy of the inline helpers, with internal linkage.
#ifndef VOREL_SRC_INTERNAL_MUTEX_HPP
#define VOREL_SRC_INTERNAL_MUTEX_HPP

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vorel {
namespace detail {

// A native mutex of the given type (PTHREAD_MUTEX_RECURSIVE, _ERRORCHECK): the
// attribute object is released whether or not the mutex could be made. Defined
// in recursive_mutex.cpp, beside the kinds that always need a type.
void init_native_of_type(pthread_mutex_t& m, int type);

}  // namespace detail

namespace {

// Makes both or neither: when the condition cannot be made, the mutex is
// destroyed again before thread_resource_error leaves.
inline void init_internal(pthread_mutex_t& m, pthread_cond_t& c) {
    int res = pthread_mutex_init(&m, 0);
    if (res != 0)
        throw thread_resource_error();
    res = pthread_cond_init(&c, 0);
    if (res != 0) {
        pthread_mutex_destroy(&m);
        throw thread_resource_error();
    }
}

inline void destroy_internal(pthread_mutex_t& m, pthread_cond_t& c) {
    int res = pthread_mutex_destroy(&m);
    VOREL_ASSERT(res == 0);
    res = pthread_cond_destroy(&c);
    VOREL_ASSERT(res == 0);
}

inline void lock_internal(pthread_mutex_t& m) {
    int res = pthread_mutex_lock(&m);
    VOREL_ASSERT(res == 0);
}

inline void unlock_internal(pthread_mutex_t& m) {
    int res = pthread_mutex_unlock(&m);
    VOREL_ASSERT(res == 0);
}

inline void signal_internal(pthread_cond_t& c) {
    int res = pthread_cond_signal(&c);
    VOREL_ASSERT(res == 0);
}

// Holds the internal mutex for the rest of an operation and releases it however
// the operation ends: by return, by exception, or by cancellation, since a locker
// cancelled while it sleeps unwinds with the internal mutex held again.
class internal_lock {
public:
    struct adopt {};

    explicit internal_lock(pthread_mutex_t& m) : m_mutex(m) { lock_internal(m); }
    // For the operations entered with the internal mutex already held.
    internal_lock(pthread_mutex_t& m, adopt) : m_mutex(m) {}
    ~internal_lock() { unlock_internal(m_mutex); }

    internal_lock(const internal_lock&) = delete;
    internal_lock& operator=(const internal_lock&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

// Counts a locker in `sleepers` for as long as it sleeps on the internal
// condition, however the sleep ends: a cancelled sleeper unwinds from inside the
// native wait, with the internal mutex held again, and must not stay counted.
class counted_sleep {
public:
    explicit counted_sleep(unsigned int& sleepers) : m_sleepers(sleepers) { ++m_sleepers; }
    ~counted_sleep() { --m_sleepers; }

    counted_sleep(const counted_sleep&) = delete;
    counted_sleep& operator=(const counted_sleep&) = delete;

private:
    unsigned int& m_sleepers;
};

// Sleeps on c, with m held, until held() is false, counted in `sleepers`.
// Re-tested after every return: spurious wake-ups and turns taken by a locker
// that arrived first are absorbed here.
template <typename Held>
void wait_until_free(pthread_cond_t& c, pthread_mutex_t& m, unsigned int& sleepers, Held held) {
    while (held()) {
        counted_sleep counted(sleepers);
        int res = pthread_cond_wait(&c, &m);
        VOREL_ASSERT(res == 0);
    }
}

// As wait_until_free, giving up at the absolute time ts. True when the kind is
// free on return, which it may also be when the last sleep timed out. One
// conversion of the deadline serves every pass, so waking and waiting again never
// moves it.
template <typename Held>
bool wait_until_free(pthread_cond_t& c, pthread_mutex_t& m, unsigned int& sleepers, const timespec& ts, Held held) {
    while (held()) {
        counted_sleep counted(sleepers);
        int res = pthread_cond_timedwait(&c, &m, &ts);
        VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
        if (res == ETIMEDOUT)
            break;
    }
    return !held();
}

// Wakes one sleeper when there is one. A release with nobody asleep has nothing
// to wake: a locker counts itself before it sleeps, under the same internal mutex
// that the release holds, so none can be about to sleep unseen.
inline void wake_one(pthread_cond_t& c, unsigned int sleepers) {
    if (sleepers != 0)
        signal_internal(c);
}

}  // namespace
}  // namespace vorel

#endif

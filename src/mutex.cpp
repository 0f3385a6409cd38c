#include <vorel/thread/mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "checked_misuse.hpp"
#include "internal_mutex.hpp"

#include <cerrno>

namespace vorel {

namespace detail {
namespace thread {

// A checked build makes its mutexes error-checking, so EDEADLK and EPERM are
// what it detects; elsewhere they come only from a mutex the platform checks.
void native_lock_failed(int res) {
    if (res == EDEADLK) {
#if VOREL_CHECKED
        throw_on_misuse("mutex lock", already_holds);
#endif
        throw lock_error();
    }
    VOREL_ASSERT(res == 0);
}

bool native_trylock_failed(int res) {
    if (res == EDEADLK) {
#if VOREL_CHECKED
        throw_on_misuse("mutex try-lock", already_holds);
#endif
        throw lock_error();
    }
    VOREL_ASSERT(res == 0 || res == EBUSY);
    return false;
}

void native_unlock_failed(int res) {
    if (res == EPERM) {
#if VOREL_CHECKED
        throw_on_misuse("mutex unlock", does_not_hold);
#endif
        throw lock_error();
    }
    VOREL_ASSERT(res == 0);
}

// A checked build uses the error-checking kind, which refuses a relock by the
// holder (EDEADLK) and an unlock by any other thread (EPERM) instead of hanging
// or releasing silently.
native_mutex::native_mutex() {
#if VOREL_CHECKED
    init_native_of_type(m_mutex, PTHREAD_MUTEX_ERRORCHECK);
#else
    int res = pthread_mutex_init(&m_mutex, nullptr);
    if (res != 0)
        throw thread_resource_error();
#endif
}

native_mutex::~native_mutex() {
    int res = pthread_mutex_destroy(&m_mutex);
    VOREL_ASSERT(res == 0);
}

}  // namespace thread
}  // namespace detail

#if VOREL_CHECKED
// Only a checked build records the holder, so only it can tell a relock by the
// holder (which would wait for ever, or until its deadline) and an unlock by
// another thread (which would free the holder's mutex).
void timed_mutex::do_lock() {
    if (m_holder.is(pthread_self()))
        throw_on_misuse("timed_mutex lock", already_holds);
    acquire();
    m_holder.set(pthread_self());
}

bool timed_mutex::do_trylock() {
    if (!try_acquire())
        return false;
    m_holder.set(pthread_self());
    return true;
}

template <typename Deadline>
bool timed_mutex::do_timedlock(const Deadline& deadline) {
    if (m_holder.is(pthread_self()))
        throw_on_misuse("timed_mutex timed lock", already_holds);
    if (!acquire_until(deadline))
        return false;
    m_holder.set(pthread_self());
    return true;
}

template bool timed_mutex::do_timedlock(const xtime&);
template bool timed_mutex::do_timedlock(const detail::steady_point&);

void timed_mutex::do_unlock() {
    if (!m_holder.is(pthread_self()))
        throw_on_misuse("timed_mutex unlock", does_not_hold);
    m_holder.clear();
    release();
}

void timed_mutex::do_lock(cv_state&) {
    acquire_after_wait();
    m_holder.set(pthread_self());
}

void timed_mutex::do_unlock(cv_state& state) {
    m_holder.clear();
    state.pmutex = release_for_wait();
}
#endif

}  // namespace vorel

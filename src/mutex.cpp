#include <vorel/thread/mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "checked_misuse.hpp"
#include "internal_mutex.hpp"
#include "timeconv.hpp"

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

timed_mutex::timed_mutex() : m_locked(false), m_sleepers(0) {
    init_internal(m_mutex, m_condition);
}

timed_mutex::~timed_mutex() {
    VOREL_ASSERT(!m_locked);
    destroy_internal(m_mutex, m_condition);
}

void timed_mutex::take() {
    VOREL_ASSERT(!m_locked);
    m_locked = true;
#if VOREL_CHECKED
    m_holder = pthread_self();
#endif
}

void timed_mutex::release() {
    VOREL_ASSERT(m_locked);
    m_locked = false;
    wake_one(m_condition, m_sleepers);
}

// Only a checked build records the holder, so only it can tell a relock by the
// holder (which would wait for ever, or until its deadline) and an unlock by
// another thread (which would free the holder's mutex).
void timed_mutex::refuse_relock(const char* operation) const {
#if VOREL_CHECKED
    if (m_locked && pthread_equal(m_holder, pthread_self()))
        throw_on_misuse(operation, already_holds);
#else
    (void)operation;
#endif
}

void timed_mutex::refuse_foreign_unlock() const {
#if VOREL_CHECKED
    if (!m_locked || !pthread_equal(m_holder, pthread_self()))
        throw_on_misuse("timed_mutex unlock", does_not_hold);
#endif
}

void timed_mutex::do_lock() {
    internal_lock guard(m_mutex);
    refuse_relock("timed_mutex lock");
    wait_until_free(m_condition, m_mutex, m_sleepers, [this] { return m_locked; });
    take();
}

bool timed_mutex::do_trylock() {
    internal_lock guard(m_mutex);
    if (m_locked)
        return false;
    take();
    return true;
}

bool timed_mutex::do_timedlock(const xtime& xt) {
    internal_lock guard(m_mutex);
    refuse_relock("timed_mutex timed lock");
    timespec ts;
    to_timespec(xt, ts);
    if (!wait_until_free(m_condition, m_mutex, m_sleepers, ts, [this] { return m_locked; }))
        return false;
    take();
    return true;
}

void timed_mutex::do_unlock() {
    internal_lock guard(m_mutex);
    refuse_foreign_unlock();
    release();
}

// m_mutex stays locked until the condition's native wait has blocked, so a thread
// that must take this timed mutex before it notifies cannot notify too early.
void timed_mutex::do_unlock(cv_state& state) {
    lock_internal(m_mutex);
    release();
    state.pmutex = &m_mutex;
}

// Entered with m_mutex held again by the condition's native wait.
void timed_mutex::do_lock(cv_state&) {
    internal_lock guard(m_mutex, internal_lock::adopt());
    wait_until_free(m_condition, m_mutex, m_sleepers, [this] { return m_locked; });
    take();
}

}  // namespace vorel

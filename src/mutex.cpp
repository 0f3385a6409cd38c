#include <vorel/thread/mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "internal_mutex.hpp"
#include "timeconv.hpp"

#include <cerrno>

namespace vorel {

namespace detail {
namespace thread {

void native_lock_failed(int res) {
    if (res == EDEADLK)
        throw lock_error();
    VOREL_ASSERT(res == 0);
}

bool native_trylock_failed(int res) {
    if (res == EDEADLK)
        throw lock_error();
    VOREL_ASSERT(res == 0 || res == EBUSY);
    return false;
}

void native_unlock_failed(int res) {
    if (res == EPERM)
        throw lock_error();
    VOREL_ASSERT(res == 0);
}

native_mutex::native_mutex() {
    int res = pthread_mutex_init(&m_mutex, 0);
    if (res != 0)
        throw thread_resource_error();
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
}

void timed_mutex::release() {
    VOREL_ASSERT(m_locked);
    m_locked = false;
    wake_one(m_condition, m_sleepers);
}

void timed_mutex::do_lock() {
    internal_lock guard(m_mutex);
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
    timespec ts;
    to_timespec(xt, ts);
    if (!wait_until_free(m_condition, m_mutex, m_sleepers, ts, [this] { return m_locked; }))
        return false;
    take();
    return true;
}

void timed_mutex::do_unlock() {
    internal_lock guard(m_mutex);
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

#include <vorel/thread/mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <cerrno>

namespace vorel {

// mutex and try_mutex share these: each is one native mutex with default attributes.
namespace {

void init_native(pthread_mutex_t& m) {
    int res = pthread_mutex_init(&m, 0);
    if (res != 0)
        throw thread_resource_error();
}

void destroy_native(pthread_mutex_t& m) {
    int res = pthread_mutex_destroy(&m);
    VOREL_ASSERT(res == 0);
}

void lock_native(pthread_mutex_t& m) {
    int res = pthread_mutex_lock(&m);
    if (res == EDEADLK)
        throw lock_error();
    VOREL_ASSERT(res == 0);
}

void unlock_native(pthread_mutex_t& m) {
    int res = pthread_mutex_unlock(&m);
    if (res == EPERM)
        throw lock_error();
    VOREL_ASSERT(res == 0);
}

}  // namespace

mutex::mutex() {
    init_native(m_mutex);
}

mutex::~mutex() {
    destroy_native(m_mutex);
}

void mutex::do_lock() {
    lock_native(m_mutex);
}

void mutex::do_unlock() {
    unlock_native(m_mutex);
}

// Ownership is the native mutex itself, which the caller keeps holding: the
// condition's native wait releases and re-takes it.
void mutex::do_lock(cv_state&) {}

void mutex::do_unlock(cv_state& state) {
    state.pmutex = &m_mutex;
}

try_mutex::try_mutex() {
    init_native(m_mutex);
}

try_mutex::~try_mutex() {
    destroy_native(m_mutex);
}

void try_mutex::do_lock() {
    lock_native(m_mutex);
}

bool try_mutex::do_trylock() {
    int res = pthread_mutex_trylock(&m_mutex);
    if (res == EDEADLK)
        throw lock_error();
    VOREL_ASSERT(res == 0 || res == EBUSY);
    return res == 0;
}

void try_mutex::do_unlock() {
    unlock_native(m_mutex);
}

void try_mutex::do_lock(cv_state&) {}

void try_mutex::do_unlock(cv_state& state) {
    state.pmutex = &m_mutex;
}

timed_mutex::timed_mutex() : m_locked(false) {
    int res = pthread_mutex_init(&m_mutex, 0);
    if (res != 0)
        throw thread_resource_error();
    res = pthread_cond_init(&m_condition, 0);
    if (res != 0) {
        pthread_mutex_destroy(&m_mutex);
        throw thread_resource_error();
    }
}

timed_mutex::~timed_mutex() {
    VOREL_ASSERT(!m_locked);
    int res = pthread_mutex_destroy(&m_mutex);
    VOREL_ASSERT(res == 0);
    res = pthread_cond_destroy(&m_condition);
    VOREL_ASSERT(res == 0);
}

void timed_mutex::do_lock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    // Re-tested after every return: spurious wake-ups and turns taken by a locker
    // that arrived first are absorbed here.
    while (m_locked) {
        res = pthread_cond_wait(&m_condition, &m_mutex);
        VOREL_ASSERT(res == 0);
    }
    VOREL_ASSERT(!m_locked);
    m_locked = true;
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

bool timed_mutex::do_trylock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    bool ret = false;
    if (!m_locked) {
        m_locked = true;
        ret = true;
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
    return ret;
}

bool timed_mutex::do_timedlock(const xtime& xt) {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    // One conversion serves every pass, so waking and waiting again never moves the deadline.
    timespec ts;
    to_timespec(xt, ts);
    while (m_locked) {
        res = pthread_cond_timedwait(&m_condition, &m_mutex, &ts);
        VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
        if (res == ETIMEDOUT)
            break;
    }
    bool ret = false;
    if (!m_locked) {
        m_locked = true;
        ret = true;
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
    return ret;
}

void timed_mutex::do_unlock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    VOREL_ASSERT(m_locked);
    m_locked = false;
    res = pthread_cond_signal(&m_condition);
    VOREL_ASSERT(res == 0);
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

// m_mutex stays locked until the condition's native wait has blocked, so a thread
// that must take this timed mutex before it notifies cannot notify too early.
void timed_mutex::do_unlock(cv_state& state) {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    VOREL_ASSERT(m_locked);
    m_locked = false;
    res = pthread_cond_signal(&m_condition);
    VOREL_ASSERT(res == 0);
    state.pmutex = &m_mutex;
}

void timed_mutex::do_lock(cv_state&) {
    int res;
    while (m_locked) {
        res = pthread_cond_wait(&m_condition, &m_mutex);
        VOREL_ASSERT(res == 0);
    }
    VOREL_ASSERT(!m_locked);
    m_locked = true;
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

}  // namespace vorel

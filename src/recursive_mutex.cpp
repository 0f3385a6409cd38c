#include <vorel/thread/recursive_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <cerrno>

namespace vorel {

// recursive_mutex and recursive_try_mutex run the same code on a native recursive
// mutex. The native depth is brought back to one after every nested lock, so the
// single native release inside a condition wait frees the mutex completely.
namespace {

void init_recursive(pthread_mutex_t& m) {
    pthread_mutexattr_t attr;
    int res = pthread_mutexattr_init(&attr);
    VOREL_ASSERT(res == 0);
    res = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    VOREL_ASSERT(res == 0);
    int init_res = pthread_mutex_init(&m, &attr);
    res = pthread_mutexattr_destroy(&attr);
    VOREL_ASSERT(res == 0);
    if (init_res != 0)
        throw thread_resource_error();
}

void destroy_recursive(pthread_mutex_t& m) {
    int res = pthread_mutex_destroy(&m);
    VOREL_ASSERT(res == 0);
}

// Called with m held once more by the caller; count is the depth before.
void deepen(pthread_mutex_t& m, unsigned int& count) {
    if (++count > 1) {
        int res = pthread_mutex_unlock(&m);
        VOREL_ASSERT(res == 0);
    }
}

void lock_recursive(pthread_mutex_t& m, unsigned int& count) {
    int res = pthread_mutex_lock(&m);
    VOREL_ASSERT(res == 0);
    deepen(m, count);
}

bool trylock_recursive(pthread_mutex_t& m, unsigned int& count) {
    int res = pthread_mutex_trylock(&m);
    VOREL_ASSERT(res == 0 || res == EBUSY);
    if (res != 0)
        return false;
    deepen(m, count);
    return true;
}

void unlock_recursive(pthread_mutex_t& m, unsigned int& count) {
    if (--count == 0) {
        int res = pthread_mutex_unlock(&m);
        VOREL_ASSERT(res == 0);
    }
}

template <typename State>
void release_for_wait(pthread_mutex_t& m, unsigned int& count, State& state) {
    state.pmutex = &m;
    state.count = count;
    count = 0;
}

}  // namespace

recursive_mutex::recursive_mutex() : m_count(0) {
    init_recursive(m_mutex);
}

recursive_mutex::~recursive_mutex() {
    destroy_recursive(m_mutex);
}

void recursive_mutex::do_lock() {
    lock_recursive(m_mutex, m_count);
}

void recursive_mutex::do_unlock() {
    unlock_recursive(m_mutex, m_count);
}

void recursive_mutex::do_lock(cv_state& state) {
    m_count = static_cast<unsigned int>(state.count);
}

void recursive_mutex::do_unlock(cv_state& state) {
    release_for_wait(m_mutex, m_count, state);
}

recursive_try_mutex::recursive_try_mutex() : m_count(0) {
    init_recursive(m_mutex);
}

recursive_try_mutex::~recursive_try_mutex() {
    destroy_recursive(m_mutex);
}

void recursive_try_mutex::do_lock() {
    lock_recursive(m_mutex, m_count);
}

bool recursive_try_mutex::do_trylock() {
    return trylock_recursive(m_mutex, m_count);
}

void recursive_try_mutex::do_unlock() {
    unlock_recursive(m_mutex, m_count);
}

void recursive_try_mutex::do_lock(cv_state& state) {
    m_count = static_cast<unsigned int>(state.count);
}

void recursive_try_mutex::do_unlock(cv_state& state) {
    release_for_wait(m_mutex, m_count, state);
}

recursive_timed_mutex::recursive_timed_mutex() : m_valid_id(false), m_count(0) {
    int res = pthread_mutex_init(&m_mutex, 0);
    if (res != 0)
        throw thread_resource_error();
    res = pthread_cond_init(&m_unlocked, 0);
    if (res != 0) {
        pthread_mutex_destroy(&m_mutex);
        throw thread_resource_error();
    }
}

recursive_timed_mutex::~recursive_timed_mutex() {
    int res = pthread_mutex_destroy(&m_mutex);
    VOREL_ASSERT(res == 0);
    res = pthread_cond_destroy(&m_unlocked);
    VOREL_ASSERT(res == 0);
}

void recursive_timed_mutex::do_lock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    pthread_t tid = pthread_self();
    if (m_valid_id && pthread_equal(m_thread_id, tid)) {
        ++m_count;
    } else {
        while (m_valid_id) {
            res = pthread_cond_wait(&m_unlocked, &m_mutex);
            VOREL_ASSERT(res == 0);
        }
        m_thread_id = tid;
        m_valid_id = true;
        m_count = 1;
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

bool recursive_timed_mutex::do_trylock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    bool ret = false;
    pthread_t tid = pthread_self();
    if (m_valid_id && pthread_equal(m_thread_id, tid)) {
        ++m_count;
        ret = true;
    } else if (!m_valid_id) {
        m_thread_id = tid;
        m_valid_id = true;
        m_count = 1;
        ret = true;
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
    return ret;
}

bool recursive_timed_mutex::do_timedlock(const xtime& xt) {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    bool ret = false;
    pthread_t tid = pthread_self();
    if (m_valid_id && pthread_equal(m_thread_id, tid)) {
        ++m_count;
        ret = true;
    } else {
        timespec ts;
        to_timespec(xt, ts);
        while (m_valid_id) {
            res = pthread_cond_timedwait(&m_unlocked, &m_mutex, &ts);
            if (res == ETIMEDOUT)
                break;
            VOREL_ASSERT(res == 0);
        }
        // Taken also when the wait timed out at a moment the mutex was free.
        if (!m_valid_id) {
            m_thread_id = tid;
            m_valid_id = true;
            m_count = 1;
            ret = true;
        }
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
    return ret;
}

void recursive_timed_mutex::do_unlock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    pthread_t tid = pthread_self();
    if (m_valid_id && !pthread_equal(m_thread_id, tid)) {
        res = pthread_mutex_unlock(&m_mutex);
        VOREL_ASSERT(res == 0);
        throw lock_error();
    }
    if (--m_count == 0) {
        VOREL_ASSERT(m_valid_id);
        m_valid_id = false;
        res = pthread_cond_signal(&m_unlocked);
        VOREL_ASSERT(res == 0);
    }
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

void recursive_timed_mutex::do_unlock(cv_state& state) {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    VOREL_ASSERT(m_valid_id);
    m_valid_id = false;
    res = pthread_cond_signal(&m_unlocked);
    VOREL_ASSERT(res == 0);
    state.pmutex = &m_mutex;
    state.count = m_count;
    m_count = 0;
}

void recursive_timed_mutex::do_lock(cv_state& state) {
    int res;
    while (m_valid_id) {
        res = pthread_cond_wait(&m_unlocked, &m_mutex);
        VOREL_ASSERT(res == 0);
    }
    m_thread_id = pthread_self();
    m_valid_id = true;
    m_count = static_cast<unsigned int>(state.count);
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
}

}  // namespace vorel

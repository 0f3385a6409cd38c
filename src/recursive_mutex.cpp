#include <vorel/thread/recursive_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "internal_mutex.hpp"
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
    init_internal(m_mutex, m_unlocked);
}

recursive_timed_mutex::~recursive_timed_mutex() {
    destroy_internal(m_mutex, m_unlocked);
}

bool recursive_timed_mutex::held_by(pthread_t tid) const {
    return m_valid_id && pthread_equal(m_thread_id, tid);
}

void recursive_timed_mutex::take(pthread_t tid, unsigned int depth) {
    m_thread_id = tid;
    m_valid_id = true;
    m_count = depth;
}

void recursive_timed_mutex::release() {
    VOREL_ASSERT(m_valid_id);
    m_valid_id = false;
    signal_internal(m_unlocked);
}

void recursive_timed_mutex::do_lock() {
    internal_lock guard(m_mutex);
    pthread_t tid = pthread_self();
    if (held_by(tid)) {
        ++m_count;
        return;
    }
    wait_until_free(m_unlocked, m_mutex, [this] { return m_valid_id; });
    take(tid, 1);
}

bool recursive_timed_mutex::do_trylock() {
    internal_lock guard(m_mutex);
    pthread_t tid = pthread_self();
    if (held_by(tid)) {
        ++m_count;
        return true;
    }
    if (m_valid_id)
        return false;
    take(tid, 1);
    return true;
}

bool recursive_timed_mutex::do_timedlock(const xtime& xt) {
    internal_lock guard(m_mutex);
    pthread_t tid = pthread_self();
    if (held_by(tid)) {
        ++m_count;
        return true;
    }
    timespec ts;
    to_timespec(xt, ts);
    if (!wait_until_free(m_unlocked, m_mutex, ts, [this] { return m_valid_id; }))
        return false;
    take(tid, 1);
    return true;
}

void recursive_timed_mutex::do_unlock() {
    internal_lock guard(m_mutex);
    if (m_valid_id && !pthread_equal(m_thread_id, pthread_self()))
        throw lock_error();
    if (--m_count == 0)
        release();
}

// m_mutex stays locked until the condition's native wait has blocked, so a thread
// that must take this timed mutex before it notifies cannot notify too early.
void recursive_timed_mutex::do_unlock(cv_state& state) {
    lock_internal(m_mutex);
    release();
    state.pmutex = &m_mutex;
    state.count = m_count;
    m_count = 0;
}

// Entered with m_mutex held again by the condition's native wait.
void recursive_timed_mutex::do_lock(cv_state& state) {
    internal_lock guard(m_mutex, internal_lock::adopt());
    wait_until_free(m_unlocked, m_mutex, [this] { return m_valid_id; });
    take(pthread_self(), static_cast<unsigned int>(state.count));
}

}  // namespace vorel

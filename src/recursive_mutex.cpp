#include <vorel/thread/recursive_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "checked_misuse.hpp"
#include "internal_mutex.hpp"
#include "timeconv.hpp"

#include <cerrno>

namespace vorel {

namespace detail {

void init_native_of_type(pthread_mutex_t& m, int type) {
    pthread_mutexattr_t attr;
    int res = pthread_mutexattr_init(&attr);
    VOREL_ASSERT(res == 0);
    res = pthread_mutexattr_settype(&attr, type);
    VOREL_ASSERT(res == 0);
    int init_res = pthread_mutex_init(&m, &attr);
    res = pthread_mutexattr_destroy(&attr);
    VOREL_ASSERT(res == 0);
    if (init_res != 0)
        throw thread_resource_error();
}

namespace thread {

native_recursive_mutex::native_recursive_mutex() : m_count(0) {
    init_native_of_type(m_mutex, PTHREAD_MUTEX_RECURSIVE);
}

native_recursive_mutex::~native_recursive_mutex() {
    int res = pthread_mutex_destroy(&m_mutex);
    VOREL_ASSERT(res == 0);
}

// The native depth is brought back to one after every nested lock, so the single
// native release inside a condition wait frees the mutex completely. Called with
// m_mutex held once more by the caller; m_count is the depth before.
void native_recursive_mutex::deepen() {
    if (++m_count > 1) {
        int res = pthread_mutex_unlock(&m_mutex);
        VOREL_ASSERT(res == 0);
    }
}

void native_recursive_mutex::do_lock() {
    int res = pthread_mutex_lock(&m_mutex);
    VOREL_ASSERT(res == 0);
    deepen();
}

bool native_recursive_mutex::do_trylock() {
    int res = pthread_mutex_trylock(&m_mutex);
    VOREL_ASSERT(res == 0 || res == EBUSY);
    if (res != 0)
        return false;
    deepen();
    return true;
}

void native_recursive_mutex::do_unlock() {
#if VOREL_CHECKED
    if (!held_by_caller())
        throw_on_misuse("recursive mutex unlock", does_not_hold);
#endif
    if (--m_count == 0) {
        int res = pthread_mutex_unlock(&m_mutex);
        VOREL_ASSERT(res == 0);
    }
}

#if VOREL_CHECKED
// The native mutex lets the holder in again and nobody else: a try that succeeds
// with a depth already counted is the holder's (the try's own level is given back).
bool native_recursive_mutex::held_by_caller() {
    int res = pthread_mutex_trylock(&m_mutex);
    VOREL_ASSERT(res == 0 || res == EBUSY);
    if (res != 0)
        return false;
    bool held = m_count > 0;
    res = pthread_mutex_unlock(&m_mutex);
    VOREL_ASSERT(res == 0);
    return held;
}
#endif

void native_recursive_mutex::do_lock(cv_state& state) {
    m_count = static_cast<unsigned int>(state.count);
}

void native_recursive_mutex::do_unlock(cv_state& state) {
    state.pmutex = &m_mutex;
    state.count = m_count;
    m_count = 0;
}

}  // namespace thread
}  // namespace detail

recursive_timed_mutex::recursive_timed_mutex() : m_valid_id(false), m_count(0), m_sleepers(0) {
    init_internal(m_mutex, m_unlocked);
}

recursive_timed_mutex::~recursive_timed_mutex() {
    VOREL_ASSERT(!m_valid_id);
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
    wake_one(m_unlocked, m_sleepers);
}

void recursive_timed_mutex::do_lock() {
    internal_lock guard(m_mutex);
    pthread_t tid = pthread_self();
    if (held_by(tid)) {
        ++m_count;
        return;
    }
    wait_until_free(m_unlocked, m_mutex, m_sleepers, [this] { return m_valid_id; });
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
    if (!wait_until_free(m_unlocked, m_mutex, m_sleepers, ts, [this] { return m_valid_id; }))
        return false;
    take(tid, 1);
    return true;
}

void recursive_timed_mutex::do_unlock() {
    internal_lock guard(m_mutex);
#if VOREL_CHECKED
    // Only a checked build refuses the unlock of a free mutex too.
    if (!held_by(pthread_self()))
        throw_on_misuse("recursive_timed_mutex unlock", does_not_hold);
#endif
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
    wait_until_free(m_unlocked, m_mutex, m_sleepers, [this] { return m_valid_id; });
    take(pthread_self(), static_cast<unsigned int>(state.count));
}

}  // namespace vorel

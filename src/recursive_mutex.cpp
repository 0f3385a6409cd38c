#include <vorel/thread/recursive_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "checked_misuse.hpp"
#include "internal_mutex.hpp"

#include <cerrno>

namespace vorel {

namespace detail {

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

// The holder is the only thread that can find itself recorded as owner, so its
// nested locks touch nothing shared; everyone else competes for the word, past
// the quiet take that has just failed.
void recursive_timed_mutex::lock_contended() {
    if (m_owner.is(pthread_self())) {
        ++m_count;
        return;
    }
    acquire_contended(nullptr);
    take(1);
}

bool recursive_timed_mutex::try_lock_contended() {
    if (m_owner.is(pthread_self())) {
        ++m_count;
        return true;
    }
    if (!try_acquire_contended())
        return false;
    take(1);
    return true;
}

template <typename Deadline>
bool recursive_timed_mutex::timed_lock_contended(const Deadline& deadline) {
    if (m_owner.is(pthread_self())) {
        ++m_count;
        return true;
    }
    if (!acquire_contended(deadline))
        return false;
    take(1);
    return true;
}

template bool recursive_timed_mutex::timed_lock_contended(const xtime&);
template bool recursive_timed_mutex::timed_lock_contended(const detail::steady_point&);

// Another thread holds the mutex, or nobody does. A checked build refuses both; the
// default build refuses only the first, and an unlock of a free mutex leaves no trace.
void recursive_timed_mutex::unlock_not_held() {
#if VOREL_CHECKED
    throw_on_misuse("recursive_timed_mutex unlock", does_not_hold);
#else
    if (m_owner.any())
        throw lock_error();
#endif
}

void recursive_timed_mutex::do_unlock(cv_state& state) {
    VOREL_ASSERT(m_owner.is(pthread_self()));
    state.count = m_count;
    m_count = 0;
    m_owner.clear();
    state.pmutex = release_for_wait();
}

void recursive_timed_mutex::do_lock(cv_state& state) {
    acquire_after_wait();
    take(static_cast<unsigned int>(state.count));
}

}  // namespace vorel

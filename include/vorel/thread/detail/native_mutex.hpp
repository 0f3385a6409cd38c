// The two native-mutex families that the plain and the recursive kinds are
// written once in:
//
//   class native_mutex;            // mutex, try_mutex: one native mutex, inline locks
//   class native_recursive_mutex;  // recursive_mutex, recursive_try_mutex
//
// Each kind derives privately from its family and names the operations it offers,
// so a kind without a try-lock has none to call. Users never name these classes.
#ifndef VOREL_THREAD_DETAIL_NATIVE_MUTEX_HPP
#define VOREL_THREAD_DETAIL_NATIVE_MUTEX_HPP

#include <vorel/noncopyable.hpp>

#include <pthread.h>

namespace vorel {
namespace detail {
namespace thread {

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

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif

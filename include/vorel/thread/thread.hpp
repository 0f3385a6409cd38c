// Threads: one POSIX thread started from any callable, and an owning group of them.
//
//   class thread;        // thread(f), join(), ==, !=; static sleep(xtime), yield()
//                        // static sleep(steady_clock time point), sleep(duration)
//   class thread_group;  // create_thread(f), add_thread, remove_thread, join_all(), size()
//
// A starting constructor returns only after the new thread holds its own copy of
// the callable, so the caller may destroy its own at once.
#ifndef VOREL_THREAD_THREAD_HPP
#define VOREL_THREAD_THREAD_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/function/function_template.hpp>
#include <vorel/noncopyable.hpp>
#include <vorel/thread/detail/steady_time.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/xtime.hpp>

#include <chrono>
#include <list>

#include <pthread.h>

namespace vorel {

// Stands for one thread: one started by the second constructor, or the calling
// thread for the default constructor. A started thread runs a private copy of
// its callable, so the caller may destroy its own as soon as the constructor
// returns. Whatever the callable throws (bad_function_call for an empty one) ends
// the thread quietly; nobody learns of it. The object holds no lock: join,
// comparison and destruction of one object must not overlap with join or
// destruction of the same object.
class thread : private noncopyable {
public:
    // The calling thread, for comparison only; never joinable.
    thread();
    // Starts a thread running a copy of threadfunc and waits until it has made
    // that copy. Throws thread_resource_error when the thread or the objects of
    // the start-up handshake cannot be created, and when the new thread cannot
    // copy threadfunc (that thread has then ended and been joined).
    thread(const function0<void>& threadfunc);
    // A thread still joinable is detached: it runs on, and the system frees it at its end.
    ~thread();

    // Whether both objects stand for the same thread; still meaningful after join.
    bool operator==(const thread& other) const;
    bool operator!=(const thread& other) const;

    // Blocks until the thread has ended. The object must be joinable (started and
    // not yet joined): anything else is misuse and aborts the process.
    void join();

    // Suspends the calling thread until the absolute time xt (TIME_UTC) has come;
    // returns at once for a point that has passed. Signals do not end it early.
    static void sleep(const xtime& xt);
    // Suspends the calling thread until the steady clock reaches t, whatever is
    // done to the wall clock meanwhile; returns at once for a point that has
    // passed, time_point::min() included, and never for time_point::max(). Any
    // duration type. Signals do not end it early.
    template <typename Duration>
    static void sleep(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) {
        do_sleep(detail::to_steady_point(t));
    }
    // Suspends the calling thread for d, measured on the steady clock from the
    // call; the end is fixed once, so signals neither end nor stretch the sleep.
    // Zero, negative and NaN durations return at once; durations too long to
    // represent saturate and never end.
    template <typename Rep, typename Period>
    static void sleep(const std::chrono::duration<Rep, Period>& d) {
        do_sleep(detail::steady_point_from_now(d));
    }
    // Lets another thread run.
    static void yield();

private:
    static void do_sleep(const detail::steady_point& t);

    pthread_t m_thread;  // the thread this object stands for; kept after join
    bool m_joinable;     // true from a successful start until join
};

// Owns the threads in it and joins them in the order they were added. Threads
// still in the group when it is destroyed are destroyed too, so they run on
// detached. create_thread, add_thread, remove_thread and join_all lock the
// group; join_all holds that lock until every thread has ended, so a thread of
// the group must not call them on its own group while join_all may run.
// size() and the destructor take no lock and must not overlap with any other call.
class thread_group : private noncopyable {
public:
    thread_group();   // throws thread_resource_error when the mutex cannot be made
    ~thread_group();  // destroys and frees every thread still in the group

    // Starts a thread as thread(threadfunc) does and adds it; the group keeps
    // ownership of the returned object. On any exception the group is unchanged,
    // and a thread already started runs on detached.
    thread* create_thread(const function0<void>& threadfunc);
    // Takes ownership of thrd, which was allocated with a single new and is not
    // in the group yet (adding it twice is misuse and aborts the process).
    void add_thread(thread* thrd);
    // Gives thrd back to the caller without touching it; thrd must be in the
    // group (anything else is misuse and aborts the process).
    void remove_thread(thread* thrd);
    // Joins every thread in the group, in the order they were added. Each must
    // still be joinable: joining a group twice is misuse and aborts the process.
    void join_all();
    // The number of threads in the group.
    int size() const;

private:
    std::list<thread*> m_threads;  // owned, unique and never null, in the order added; guarded by m_mutex
    mutex m_mutex;                 // held for the whole of each operation that locks the group
};

}  // namespace vorel

#endif

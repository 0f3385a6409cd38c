// barrier: a fixed number of threads meet; each wait blocks until that many have
// arrived, and exactly one of them, the one that completed the meeting, gets true.
// The barrier resets itself, so one object serves any number of meetings. It may
// be destroyed as soon as one wait of its last meeting has returned: the
// destructor lets the other threads of that meeting leave first.
//
//   namespace vorel {
//   class barrier {
//       explicit barrier(unsigned int count);
//       bool wait();
//   };
//   }
#ifndef VOREL_THREAD_BARRIER_HPP
#define VOREL_THREAD_BARRIER_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/noncopyable.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>

namespace vorel {

class barrier : private noncopyable {
public:
    // std::invalid_argument("count cannot be zero.") for count 0;
    // thread_resource_error when the mutex or condition cannot be made.
    explicit barrier(unsigned int count);
    // Waits until the threads released by the last meeting have left wait(). No
    // thread may be waiting for an incomplete meeting: "m_count == m_threshold" fails.
    ~barrier();

    // Blocks until the current meeting is complete; true for the thread that completed it.
    bool wait();

private:
    void leave();  // a released thread counts itself out of m_leaving, under m_mutex

    mutex m_mutex;              // guards every member below m_cond
    condition m_cond;           // waiters of the current generation sleep here
    unsigned int m_threshold;   // threads per meeting; never 0
    unsigned int m_count;       // threads still missing in the current meeting
    unsigned int m_generation;  // completed meetings; wraps to 0
    unsigned int m_leaving;     // threads released by a meeting that are still inside wait()
    bool m_destroying;          // the destructor waits on m_cond for m_leaving to reach 0
};

}  // namespace vorel

#endif

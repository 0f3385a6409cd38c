// barrier: a fixed number of threads meet; each wait blocks until that many have
// arrived, and exactly one of them, the one that completed the meeting, gets true.
// The barrier resets itself, so one object serves any number of meetings.
#ifndef VOREL_THREAD_BARRIER_HPP
#define VOREL_THREAD_BARRIER_HPP

#include <vorel/noncopyable.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>

namespace vorel {

class barrier : private noncopyable {
public:
    // std::invalid_argument("count cannot be zero.") for count 0;
    // thread_resource_error when the mutex or condition cannot be made.
    explicit barrier(unsigned int count);
    ~barrier();  // no thread may be waiting

    // Blocks until the current meeting is complete; true for the thread that completed it.
    bool wait();

private:
    mutex m_mutex;              // guards the three counters
    condition m_cond;           // waiters of the current generation sleep here
    unsigned int m_threshold;   // threads per meeting; never 0
    unsigned int m_count;       // threads still missing in the current meeting
    unsigned int m_generation;  // completed meetings; wraps to 0
};

}  // namespace vorel

#endif

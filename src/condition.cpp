#include <vorel/thread/condition.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <cerrno>

namespace vorel {
namespace detail {
namespace {

// Counts a thread in m_waiters for the length of one native wait, also when a
// cancellation unwinds out of it.
class counted_wait {
public:
    explicit counted_wait(std::atomic<unsigned int>& waiters) : m_waiters(waiters) {
        m_waiters.fetch_add(1, std::memory_order_relaxed);
    }
    ~counted_wait() { m_waiters.fetch_sub(1, std::memory_order_relaxed); }
    counted_wait(const counted_wait&) = delete;
    counted_wait& operator=(const counted_wait&) = delete;

private:
    std::atomic<unsigned int>& m_waiters;
};

}  // namespace

condition_impl::condition_impl() : m_waiters(0) {
    int res = pthread_cond_init(&m_condition, nullptr);
    if (res != 0)
        throw thread_resource_error();
}

// A destroyer that made sure nobody waits any more has synchronised with the end
// of the last wait, so the count it reads is exact; one that did not finds the
// waiter counted, because a waiter is counted before its native wait begins.
condition_impl::~condition_impl() {
    VOREL_ASSERT(m_waiters == 0);
    int res = pthread_cond_destroy(&m_condition);
    VOREL_ASSERT(res == 0);
}

void condition_impl::notify_one() {
    int res = pthread_cond_signal(&m_condition);
    VOREL_ASSERT(res == 0);
}

void condition_impl::notify_all() {
    int res = pthread_cond_broadcast(&m_condition);
    VOREL_ASSERT(res == 0);
}

void condition_impl::do_wait(pthread_mutex_t* pmutex) {
    counted_wait counted(m_waiters);
    int res = pthread_cond_wait(&m_condition, pmutex);
    VOREL_ASSERT(res == 0);
}

bool condition_impl::do_timed_wait(const xtime& xt, pthread_mutex_t* pmutex) {
    timespec ts;
    to_timespec(xt, ts);
    counted_wait counted(m_waiters);
    int res = pthread_cond_timedwait(&m_condition, pmutex, &ts);
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res != ETIMEDOUT;
}

}  // namespace detail
}  // namespace vorel

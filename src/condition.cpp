#include <vorel/thread/condition.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "timeconv.hpp"

#include <cerrno>

namespace vorel {
namespace detail {

condition_impl::condition_impl() {
    int res = pthread_cond_init(&m_condition, nullptr);
    if (res != 0)
        throw thread_resource_error();
}

// Runs as soon as no thread is blocked here, also while notified waiters are still
// on their way out of the native wait, retaking their mutexes: the native
// condition may be destroyed then, and neither wait below nor the relock in
// condition.hpp touches this object once the native wait has returned.
condition_impl::~condition_impl() {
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
    int res = pthread_cond_wait(&m_condition, pmutex);
    VOREL_ASSERT(res == 0);
}

bool condition_impl::do_timed_wait(const xtime& xt, pthread_mutex_t* pmutex) {
    timespec ts;
    to_timespec(xt, ts);
    int res = pthread_cond_timedwait(&m_condition, pmutex, &ts);
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res != ETIMEDOUT;
}

// The monotonic clock never reads before its epoch, so a point there has passed;
// it is answered here because the native wait may reject such a point instead.
bool condition_impl::do_timed_wait(const steady_point& t, pthread_mutex_t* pmutex) {
    if (t.since_epoch.sec < 0)
        return false;
    timespec ts;
    to_timespec(t.since_epoch, ts);
    int res = pthread_cond_clockwait(&m_condition, pmutex, CLOCK_MONOTONIC, &ts);
    VOREL_ASSERT(res == 0 || res == ETIMEDOUT);
    return res != ETIMEDOUT;
}

}  // namespace detail
}  // namespace vorel

// A thread that a test cancels. Its body runs straight on a POSIX thread, so the
// unwinding of a cancellation meets nothing that could swallow it; cancel_and_join
// is bounded, so a thread that cannot be cancelled fails the run instead of hanging it.
#ifndef VOREL_TESTS_SUPPORT_CANCELLABLE_THREAD_HPP
#define VOREL_TESTS_SUPPORT_CANCELLABLE_THREAD_HPP

#include "test_support.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace vorel_test {

class cancellable_thread {
public:
    explicit cancellable_thread(std::function<void()> body, std::string what = "cancelled thread")
        : m_body(std::move(body)), m_what(std::move(what)) {
        if (pthread_create(&m_thread, nullptr, &cancellable_thread::run, this) != 0) {
            std::fprintf(stderr, "FATAL: cannot start %s\n", m_what.c_str());
            std::abort();
        }
    }
    ~cancellable_thread() {
        if (!m_joined)
            cancel_and_join();
    }
    cancellable_thread(const cancellable_thread&) = delete;
    cancellable_thread& operator=(const cancellable_thread&) = delete;

    // Cancels the thread and waits for it to end; one that has not ended within
    // wait_limit aborts the process, since its body may still use the test's objects.
    // True when the thread ended by the cancellation, false when its body returned.
    bool cancel_and_join() {
        pthread_cancel(m_thread);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count();
        void* result = nullptr;
        int res = pthread_timedjoin_np(m_thread, &result, &deadline);
        if (res != 0) {
            std::fprintf(stderr, "FATAL: %s did not end after its cancellation (%s)\n", m_what.c_str(),
                         res == ETIMEDOUT ? "still running" : "join failed");
            std::fflush(stderr);
            std::abort();
        }
        m_joined = true;
        return result == PTHREAD_CANCELED;
    }

    pthread_t handle() const { return m_thread; }

private:
    static void* run(void* self) {
        static_cast<cancellable_thread*>(self)->m_body();
        return nullptr;
    }

    std::function<void()> m_body;
    std::string m_what;
    pthread_t m_thread;
    bool m_joined = false;
};

}  // namespace vorel_test

#endif

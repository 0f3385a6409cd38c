// What the interposed seams that stop a waiter share (wait_pause.cpp,
// read_write_sleep_pause.cpp): the calling thread arms a pause for its own next
// call on an object inside one range of memory; the seam, seeing that call, parks
// the thread until the test resumes it. Each seam has its own point (Tag), and one
// thread can be parked at a point at a time.
#ifndef VOREL_TESTS_SUPPORT_PAUSE_POINT_HPP
#define VOREL_TESTS_SUPPORT_PAUSE_POINT_HPP

#include "test_support.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vorel_test {

template <typename Tag>
class pause_point {
public:
    static void arm(const void* object, std::size_t size) {
        t_armed_begin = static_cast<const char*>(object);
        t_armed_size = size;
    }

    // Whether the calling thread armed the point for a range holding address (null: any range).
    static bool armed_for(const void* address) {
        const char* p = static_cast<const char*>(address);
        return t_armed_begin != nullptr && (p == nullptr || (p >= t_armed_begin && p < t_armed_begin + t_armed_size));
    }

    // True, once, when the calling thread armed the point for a range holding address.
    static bool take_armed(const void* address) {
        const char* p = static_cast<const char*>(address);
        if (t_armed_begin == nullptr || p < t_armed_begin || p >= t_armed_begin + t_armed_size)
            return false;
        t_armed_begin = nullptr;
        return true;
    }

    // True, once, when the calling thread armed the point for any range: for the
    // seams whose calls do not name the armed object.
    static bool take_armed_any() {
        if (t_armed_begin == nullptr)
            return false;
        t_armed_begin = nullptr;
        return true;
    }

    // Parks the calling thread until resume(); what names the waiter in a failure.
    // A thread cancelled while parked leaves the point free for the next pause. It
    // may have come here with asynchronous cancellation on (the futex sleep runs
    // so); while parked it is cancelled only where it tests for it, so that the
    // unwinding starts from an ordinary call.
    static void park(const char* what) {
        int old_type = PTHREAD_CANCEL_DEFERRED;
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_type);
        struct leave {
            ~leave() {
                g_resume = false;
                g_parked = false;
            }
        } on_leaving;
        g_parked_thread = pthread_self();
        g_parked = true;
        const auto limit = std::chrono::steady_clock::now() + wait_limit;
        while (!g_resume.load()) {
            pthread_testcancel();
            if (std::chrono::steady_clock::now() > limit) {
                std::fprintf(stderr, "FATAL: a paused %s was never resumed\n", what);
                std::abort();
            }
            sched_yield();
        }
        pthread_setcanceltype(old_type, &old_type);
    }

    static bool paused() { return g_parked.load(); }

    // The thread parked now; meaningful only while paused().
    static pthread_t parked_thread() { return g_parked_thread.load(); }

    // Once this returns, paused() speaks of the next pause only.
    static void resume(const char* what) {
        g_resume = true;
        if (!eventually([] { return !g_parked.load(); })) {
            std::fprintf(stderr, "FATAL: a resumed %s did not leave its pause\n", what);
            std::abort();
        }
    }

private:
    static thread_local const char* t_armed_begin;  // the armed range, or null
    static thread_local std::size_t t_armed_size;
    static std::atomic<bool> g_parked;
    static std::atomic<bool> g_resume;
    static std::atomic<pthread_t> g_parked_thread;  // written before g_parked is set
};

template <typename Tag>
thread_local const char* pause_point<Tag>::t_armed_begin = nullptr;
template <typename Tag>
thread_local std::size_t pause_point<Tag>::t_armed_size = 0;
template <typename Tag>
std::atomic<bool> pause_point<Tag>::g_parked{false};
template <typename Tag>
std::atomic<bool> pause_point<Tag>::g_resume{false};
template <typename Tag>
std::atomic<pthread_t> pause_point<Tag>::g_parked_thread{};

}  // namespace vorel_test

#endif

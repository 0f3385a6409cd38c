// One timed attempt run on a thread of its own, for the deadline tables: the test
// watches started and finished, and a waiter that never returns aborts the run
// with a message rather than leave a thread running on freed objects.
#ifndef VOREL_TESTS_SUPPORT_ATTEMPT_THREAD_HPP
#define VOREL_TESTS_SUPPORT_ATTEMPT_THREAD_HPP

#include <vorel/thread/thread.hpp>

#include "test_support.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace vorel_test {

struct attempt_thread {
    explicit attempt_thread(std::function<bool()> attempt)
        : thread([this, attempt] {
              started = true;
              result = attempt();
              finished = true;
          }) {}

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool result = true;  // published by finished
    vorel::thread thread;
};

inline void join_or_abort(attempt_thread& w, const std::string& what) {
    if (!eventually([&] { return w.finished.load(); })) {
        std::fprintf(stderr, "FATAL: %s did not return (deadlock or lost wake-up)\n", what.c_str());
        std::fflush(stderr);
        std::abort();
    }
    w.thread.join();
}

}  // namespace vorel_test

#endif

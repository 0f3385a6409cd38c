// A user's first program: a thread, a mutex, a condition, a barrier, a deadline
// and the version macros, all through the installed headers and library.
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/version.hpp>
#include <vorel/thread/xtime.hpp>

#include <cstdio>
#include <cstring>
#include <string>

// Checks the version macros against each other, the number at compile time (1.2.3 would give
// 10203) and the string at run time, then passes one value from a worker thread to main. The mutex
// guards value, the condition announces it, and the barrier holds both threads until each has
// arrived.
static_assert(VOREL_VERSION == VOREL_VERSION_MAJOR * 10000 + VOREL_VERSION_MINOR * 100 + VOREL_VERSION_PATCH,
              "VOREL_VERSION is made of its parts");

int main() {
    const std::string version = std::to_string(VOREL_VERSION_MAJOR) + "." + std::to_string(VOREL_VERSION_MINOR) + "." +
                                std::to_string(VOREL_VERSION_PATCH);
    if (version != VOREL_VERSION_STRING) {
        std::fprintf(stderr, "version string %s, parts %s\n", VOREL_VERSION_STRING, version.c_str());
        return 1;
    }

    vorel::mutex m;
    vorel::condition changed;
    vorel::barrier meet(2);
    int value = 0;
    vorel::thread worker([&] {
        {
            vorel::mutex::scoped_lock lock(m);
            value = 42;
        }
        changed.notify_one();
        meet.wait();
    });

    vorel::xtime deadline;
    vorel::xtime_get(&deadline, vorel::TIME_UTC);
    deadline.sec += 60;
    {
        vorel::mutex::scoped_lock lock(m);
        // value is tested before the first wait, so a notification sent before main had the lock
        // is not missed, and a wakeup without the value waits on towards the same deadline.
        while (value != 42)
            if (!changed.timed_wait(lock, deadline)) {
                std::fprintf(stderr, "the worker never set the value\n");
                return 1;
            }
    }
    meet.wait();
    worker.join();
    std::printf("vorel %s: ok\n", VOREL_VERSION_STRING);
    return 0;
}

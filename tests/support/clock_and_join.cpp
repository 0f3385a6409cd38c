// Interposes gettimeofday (the clock the library reads) and pthread_join,
// following interpose.hpp: a clock a test can set, and a per-thread log of joins.
#include "test_support.hpp"

#include "interpose.hpp"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace vorel_test {
namespace {

std::atomic<bool> g_fake_armed{false};
std::atomic<long> g_fake_sec{0};
std::atomic<long> g_fake_usec{0};

thread_local join_log* t_join_log = nullptr;

}  // namespace

fake_clock::fake_clock(long sec, long usec) {
    g_fake_sec = sec;
    g_fake_usec = usec;
    g_fake_armed = true;
}

void fake_clock::jump_to(long sec, long usec) {
    // A reader may see the new seconds with the old microseconds for a moment;
    // the readings are a jump of about the same size either way.
    g_fake_sec = sec;
    g_fake_usec = usec;
}

fake_clock::~fake_clock() {
    g_fake_armed = false;
}

join_log::join_log() {
    t_join_log = this;
}

join_log::~join_log() {
    t_join_log = nullptr;
}

void join_log::record(pthread_t joined) {
    if (m_size < capacity)
        m_joined[m_size++] = joined;
}

}  // namespace vorel_test

extern "C" {

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    if (vorel_test::g_fake_armed.load()) {
        tv->tv_sec = vorel_test::g_fake_sec.load();
        tv->tv_usec = vorel_test::g_fake_usec.load();
        return 0;
    }
    static void* slot;
    return vorel_test::next_definition<int (*)(struct timeval*, void*)>("gettimeofday", slot)(tv, tz);
}

int pthread_join(pthread_t thread, void** result) {
    static void* slot;
    int res = vorel_test::next_definition<int (*)(pthread_t, void**)>("pthread_join", slot)(thread, result);
    if (res == 0 && vorel_test::t_join_log != nullptr)
        vorel_test::t_join_log->record(thread);
    return res;
}

}  // extern "C"

// Interposes pthread_cond_wait and pthread_cond_timedwait (see wait_pause.hpp),
// following interpose.hpp. Threads that have not armed the pause go straight through.
#include "wait_pause.hpp"

#include "interpose.hpp"
#include "test_support.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vorel_test {
namespace {

thread_local const char* t_armed_begin = nullptr;  // the armed condition object, or null
thread_local std::size_t t_armed_size = 0;
std::atomic<bool> g_parked{false};
std::atomic<bool> g_resume{false};
std::atomic<const char*> g_watched_begin{nullptr};
std::atomic<std::size_t> g_watched_size{0};
std::atomic<int> g_watched_waits{0};

// Counts a wait on c in g_watched_waits while it lasts.
class watched_wait {
public:
    explicit watched_wait(pthread_cond_t* c) {
        const char* p = reinterpret_cast<const char*>(c);
        const char* begin = g_watched_begin.load();
        m_counted = begin != nullptr && p >= begin && p < begin + g_watched_size.load();
        if (m_counted)
            ++g_watched_waits;
    }
    ~watched_wait() {
        if (m_counted)
            --g_watched_waits;
    }

private:
    bool m_counted;
};

// Called with m held, right after the real wait on c returned.
void park_if_armed(pthread_cond_t* c, pthread_mutex_t* m) {
    const char* p = reinterpret_cast<const char*>(c);
    if (t_armed_begin == nullptr || p < t_armed_begin || p >= t_armed_begin + t_armed_size)
        return;
    t_armed_begin = nullptr;
    pthread_mutex_unlock(m);
    g_parked = true;
    if (!eventually([] { return g_resume.load(); })) {
        std::fprintf(stderr, "FATAL: a paused condition wait was never resumed\n");
        std::abort();
    }
    g_resume = false;
    g_parked = false;
    pthread_mutex_lock(m);
}

}  // namespace

void watch_waits_in(const void* object, std::size_t size) {
    g_watched_begin = nullptr;
    g_watched_waits = 0;
    g_watched_size = size;
    g_watched_begin = static_cast<const char*>(object);
}

int watched_waits() {
    return g_watched_waits.load();
}

void pause_after_next_wait_in(const void* object, std::size_t size) {
    t_armed_begin = static_cast<const char*>(object);
    t_armed_size = size;
}

bool wait_paused() {
    return g_parked.load();
}

void resume_paused_wait() {
    g_resume = true;
    // Once this returns, wait_paused() speaks of the next pause only.
    if (!eventually([] { return !g_parked.load(); })) {
        std::fprintf(stderr, "FATAL: a resumed condition wait did not leave its pause\n");
        std::abort();
    }
}

}  // namespace vorel_test

extern "C" {

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait", slot);
    int res;
    {
        vorel_test::watched_wait watched(c);
        res = fn(c, m);
    }
    vorel_test::park_if_armed(c, m);
    return res;
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* ts) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
        "pthread_cond_timedwait", slot);
    int res;
    {
        vorel_test::watched_wait watched(c);
        res = fn(c, m, ts);
    }
    vorel_test::park_if_armed(c, m);
    return res;
}

}  // extern "C"

// Interposes pthread_cond_wait, pthread_cond_timedwait and pthread_cond_clockwait
// (see wait_pause.hpp), following interpose.hpp. Threads that have not armed the
// pause go straight through.
#include "wait_pause.hpp"

#include "interpose.hpp"
#include "pause_point.hpp"
#include "read_write_sleep_pause.hpp"

#include <pthread.h>

#include <atomic>

namespace vorel_test {
namespace {

struct wait_tag {};
typedef pause_point<wait_tag> wait_point;
struct block_tag {};
typedef pause_point<block_tag> block_point;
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
    if (!wait_point::take_armed(c))
        return;
    pthread_mutex_unlock(m);
    wait_point::park("condition wait");
    pthread_mutex_lock(m);
}

// Called with m held, right before the real wait on c.
void hold_if_armed(pthread_cond_t* c) {
    if (block_point::take_armed(c))
        block_point::park("waiter before its native wait");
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
    wait_point::arm(object, size);
}

bool wait_paused() {
    return wait_point::paused();
}

void resume_paused_wait() {
    wait_point::resume("condition wait");
}

void pause_before_next_wait_in(const void* object, std::size_t size) {
    block_point::arm(object, size);
}

bool wait_held_before_block() {
    return block_point::paused();
}

void resume_held_wait() {
    block_point::resume("waiter before its native wait");
}

// One condition wait as every interposer below makes it: the faults and pauses
// that apply, around the real wait, which wait makes. A faulted wait returns at
// once, after the cancellation test the wait would have made.
template <typename Wait>
int seamed_wait(pthread_cond_t* c, pthread_mutex_t* m, Wait wait) {
    if (condition_sleep_faulted()) {
        pthread_testcancel();
        return 0;
    }
    hold_if_armed(c);
    int res;
    {
        watched_wait watched(c);
        res = wait();
    }
    park_if_armed(c, m);
    pause_condition_sleep_if_armed(m, res);
    return res;
}

}  // namespace vorel_test

extern "C" {

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait", slot);
    return vorel_test::seamed_wait(c, m, [&] { return fn(c, m); });
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* ts) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
        "pthread_cond_timedwait", slot);
    return vorel_test::seamed_wait(c, m, [&] { return fn(c, m, ts); });
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* ts) {
    static void* slot;
    auto fn =
        vorel_test::next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
            "pthread_cond_clockwait", slot);
    return vorel_test::seamed_wait(c, m, [&] { return fn(c, m, clock, ts); });
}

}  // extern "C"

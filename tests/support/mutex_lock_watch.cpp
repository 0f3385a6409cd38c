// Interposes pthread_mutex_lock (see mutex_lock_watch.hpp), following interpose.hpp.
#include "mutex_lock_watch.hpp"
#include "wake_pause.hpp"

#include "interpose.hpp"

#include <pthread.h>

#include <atomic>

namespace vorel_test {
namespace {

// Counts the threads that are inside the real lock call on a mutex whose address lies in the
// watched range; other calls pass straight through. The range is shared by all threads and must be
// set before the calls it is to count.
std::atomic<const char*> g_watched_begin{nullptr};
std::atomic<std::size_t> g_watched_size{0};
std::atomic<int> g_watched_lockers{0};

bool watched(const pthread_mutex_t* m) {
    const char* p = reinterpret_cast<const char*>(m);
    const char* begin = g_watched_begin.load();
    return begin != nullptr && p >= begin && p < begin + g_watched_size.load();
}

}  // namespace

void watch_mutex_locks_in(const void* object, std::size_t size) {
    // Cleared first and set last, so a call that reads the new begin also finds the new size.
    g_watched_begin = nullptr;
    g_watched_lockers = 0;
    g_watched_size = size;
    g_watched_begin = static_cast<const char*>(object);
}

int watched_mutex_lockers() {
    return g_watched_lockers.load();
}

}  // namespace vorel_test

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_mutex_t*)>("pthread_mutex_lock", slot);
#if defined(VOREL_NO_FUTEX)
    vorel_test::pause_portable_wake_if_armed();
#endif
    if (!vorel_test::watched(m))
        return fn(m);
    // Lowered once the real call returns, so a blocked thread counts but the holder does not.
    ++vorel_test::g_watched_lockers;
    int res = fn(m);
    --vorel_test::g_watched_lockers;
    return res;
}

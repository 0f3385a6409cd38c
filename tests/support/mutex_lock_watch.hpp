// Counts the threads inside pthread_mutex_lock on a native mutex that lies inside
// [object, object + size), from every thread; one range is watched at a time. A
// count above zero proves that a thread has reached that native mutex and cannot
// pass it until its holder lets go.
#ifndef VOREL_TESTS_SUPPORT_MUTEX_LOCK_WATCH_HPP
#define VOREL_TESTS_SUPPORT_MUTEX_LOCK_WATCH_HPP

#include <cstddef>

namespace vorel_test {

void watch_mutex_locks_in(const void* object, std::size_t size);
template <typename Watched>
void watch_mutex_locks_on(const Watched& w) {
    watch_mutex_locks_in(&w, sizeof(Watched));
}
int watched_mutex_lockers();

}  // namespace vorel_test

#endif

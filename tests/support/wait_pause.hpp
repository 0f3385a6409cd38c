// Forces the interleaving "a notified (or timed-out) waiter has left its condition
// wait but has not yet taken the mutex back". The calling thread arms it for its
// own next wait on one condition object; once that wait has returned, the thread
// gives the mutex back and parks until the test resumes it, then takes the mutex
// again and returns the wait's own result. Meanwhile other threads may lock,
// release and notify. Waits on other conditions (a timed mutex's own, say) pass
// through. One thread can be parked at a time.
#ifndef VOREL_TESTS_SUPPORT_WAIT_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_WAIT_PAUSE_HPP

#include <cstddef>

namespace vorel_test {

// Arms the calling thread's next pthread_cond_(timed|clock)wait on a native condition
// that lies inside [object, object + size).
void pause_after_next_wait_in(const void* object, std::size_t size);
template <typename Condition>
void pause_after_next_wait_on(const Condition& c) {
    pause_after_next_wait_in(&c, sizeof(Condition));
}
bool wait_paused();         // a thread is parked
void resume_paused_wait();  // lets the parked thread take its mutex back and return

// Forces the interleaving "a waiter has released its mutex kind's own state for a
// condition wait but has not blocked yet": the calling thread's next wait on a
// condition inside [object, object + size) parks before the native wait begins,
// holding the native mutex it waits with, until the test resumes it.
void pause_before_next_wait_in(const void* object, std::size_t size);
template <typename Condition>
void pause_before_next_wait_on(const Condition& c) {
    pause_before_next_wait_in(&c, sizeof(Condition));
}
bool wait_held_before_block();  // a thread is parked before its native wait
void resume_held_wait();        // lets it block in its native wait

// Counts the threads inside a native wait on a condition that lies inside
// [object, object + size), from every thread; one range is watched at a time.
// A count above zero proves that a waiter has released its mutex and sleeps.
void watch_waits_in(const void* object, std::size_t size);
template <typename Watched>
void watch_waits_on(const Watched& w) {
    watch_waits_in(&w, sizeof(Watched));
}
int watched_waits();

}  // namespace vorel_test

#endif

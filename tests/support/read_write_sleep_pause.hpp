// Forces the interleaving "a waiter of a read-write mutex has come back from its
// sleep (woken, or at its deadline) but has not yet taken its grant or given up".
// The calling thread arms it for its own next sleep on a word inside one object
// (the grants of one kind, from rw_access::grants); once that sleep has returned,
// the thread parks until the test resumes it, then goes on. Meanwhile other threads
// may lock, release and grant. One thread can be parked at a time.
#ifndef VOREL_TESTS_SUPPORT_READ_WRITE_SLEEP_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_READ_WRITE_SLEEP_PAUSE_HPP

#include <cstddef>

namespace vorel_test {

void pause_after_next_sleep_in(const void* object, std::size_t size);
template <typename T>
void pause_after_next_sleep_on(const T& object) {
    pause_after_next_sleep_in(&object, sizeof(T));
}
bool sleep_paused();         // a thread is parked
void resume_paused_sleep();  // lets the parked thread go on

}  // namespace vorel_test

#endif

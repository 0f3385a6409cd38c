// Forces the interleaving "a release has given the mutex back but its wake has
// not reached the sleepers yet": the calling thread arms it for its own next futex
// wake on a word inside one object; the thread parks just before that wake until
// the test resumes it, then makes the wake as it was. Meanwhile other threads may
// lock, release and even destroy the object. One thread can be parked at a time.
// With the portable sleep (VOREL_NO_FUTEX) a wake names no word to the C library:
// the armed thread parks before its next native mutex lock, which in a release is
// the lock of the sleepers' list, the first step of its wake; it then holds
// nothing that a sleeper or the test needs. The C library declares that lock as
// never throwing, so a thread parked there must not be cancelled.
// Also counts the futex wakes each thread makes, so a test can tell a release that
// woke somebody from one that stayed in user space; the portable sleeping makes
// no futex calls, so there the count stays 0.
#ifndef VOREL_TESTS_SUPPORT_WAKE_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_WAKE_PAUSE_HPP

#include <cstddef>

namespace vorel_test {

void pause_before_next_wake_in(const void* object, std::size_t size);
template <typename T>
void pause_before_next_wake_on(const T& object) {
    pause_before_next_wake_in(&object, sizeof(T));
}
bool wake_paused();         // a thread is parked
void resume_paused_wake();  // lets the parked thread make its wake

long futex_wakes_by_this_thread();  // since the thread began

// Called by the mutex-lock interposer before a real lock: parks the thread there
// when it armed the wake pause and the library sleeps on conditions.
void pause_portable_wake_if_armed();

}  // namespace vorel_test

#endif

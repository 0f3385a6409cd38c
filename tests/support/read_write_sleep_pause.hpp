// Forces the interleaving "a waiter of a read-write mutex has come back from its
// sleep (woken, or at its deadline) but has not yet taken its grant or given up".
// The calling thread arms it for its own next sleep on a word inside one object
// (the grants of one kind, from rw_access::grants); once that sleep has returned,
// the thread parks until the test resumes it, then goes on. Meanwhile other threads
// may lock, release and grant, or cancel the parked thread. One thread can be
// parked at a time.
//
// With the futex sleep the seam sees the word slept on and pauses only a sleep in
// the armed object. With the portable sleep (VOREL_NO_FUTEX) the library sleeps on
// a condition that names no word, so the seam pauses the armed thread's next
// condition wait, which for a read-write waiter is its sleep.
#ifndef VOREL_TESTS_SUPPORT_READ_WRITE_SLEEP_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_READ_WRITE_SLEEP_PAUSE_HPP

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

namespace vorel_test {

// Pauses after the next sleep, however it ended (a wake, a spurious return, the deadline).
void pause_after_next_sleep_in(const void* object, std::size_t size);
template <typename T>
void pause_after_next_sleep_on(const T& object) {
    pause_after_next_sleep_in(&object, sizeof(T));
}
// Pauses after a sleep that a wake ended, once `passing` such sleeps have gone on
// unpaused; sleeps that end otherwise (the word had changed, the deadline) go on
// unpaused and keep the pause armed.
void pause_after_wake_in(const void* object, std::size_t size, int passing);
template <typename T>
void pause_after_next_wake_on(const T& object, int passing = 0) {
    pause_after_wake_in(&object, sizeof(T), passing);
}
bool sleep_paused();         // a thread is parked
pthread_t paused_sleeper();  // the parked thread, while sleep_paused()
void resume_paused_sleep();  // lets the parked thread go on

// From now on, per_mille of the futex sleeps of every thread return at once without
// sleeping: as a spurious wake-up, as interrupted (EINTR) or as if the word had
// changed (EAGAIN). With the portable sleep, per_mille of the condition waits of
// every thread return at once as spurious wake-ups instead. 0 turns it off.
void inject_futex_faults(int per_mille);

// The calling thread's kernel id, for thread_asleep.
pid_t current_thread_id();
// Whether the thread is blocked in the kernel now (state S in /proc): a waiter
// counted as a sleeper that is also asleep here has reached its sleep, so a wake
// cannot miss it.
bool thread_asleep(pid_t tid);

// Called by the condition-wait interposer before a real wait: whether the wait is
// to return at once as a spurious wake-up (inject_futex_faults), which only the
// portable sleep asks.
bool condition_sleep_faulted();

// Called by the condition-wait interposer after a real wait on m returned with
// res, with m held: parks the thread there when it armed the sleep pause and the
// library sleeps on conditions. Lets m go while parked.
void pause_condition_sleep_if_armed(pthread_mutex_t* m, int res);

}  // namespace vorel_test

#endif

// Holds a thread right after it has registered fork handlers, to force the
// interleaving "another thread forks while the handlers are registered but the
// registering thread has not yet gone on". The calling thread arms it for its own
// next registration (pthread_atfork, whoever makes the call on its behalf); once
// the registration has returned, the thread parks until the test resumes it.
// Registrations by other threads pass through. One thread can be parked at a time.
#ifndef VOREL_TESTS_SUPPORT_FORK_REGISTRATION_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_FORK_REGISTRATION_PAUSE_HPP

namespace vorel_test {

void pause_after_next_fork_registration();
bool fork_registration_paused();         // a thread is parked
void resume_paused_fork_registration();  // lets the parked thread go on

// Between the interposer and the pause: arming, and parking once the armed
// thread's registration has returned.
void arm_fork_registration_interposer();
void park_after_fork_registration();

}  // namespace vorel_test

#endif

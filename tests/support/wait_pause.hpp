// Forces the interleaving "a notified (or timed-out) waiter has left its condition
// wait but has not yet taken the mutex back". The calling thread arms it for its
// own next condition wait; once that wait has returned, the thread gives the mutex
// back and parks until the test resumes it, then takes the mutex again and returns
// the wait's own result. Meanwhile other threads may lock, release and notify.
// One thread can be parked at a time.
#ifndef VOREL_TESTS_SUPPORT_WAIT_PAUSE_HPP
#define VOREL_TESTS_SUPPORT_WAIT_PAUSE_HPP

namespace vorel_test {

void pause_after_next_wait();  // arms the calling thread's next pthread_cond_(timed)wait
bool wait_paused();            // a thread is parked
void resume_paused_wait();     // lets the parked thread take its mutex back and return

}  // namespace vorel_test

#endif

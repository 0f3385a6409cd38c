// call_once: runs a function exactly once per once_flag, however many threads
// ask for it and however they race; every caller returns only after that run ended.
// A flag that has run costs a call little more than pthread_once's own test.
//
//   namespace vorel {
//   typedef pthread_once_t once_flag;   // initialised with VOREL_ONCE_INIT
//   void call_once(void (*func)(), once_flag& flag);
//   }
#ifndef VOREL_THREAD_ONCE_HPP
#define VOREL_THREAD_ONCE_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <pthread.h>

// The static initialiser of a once_flag: `vorel::once_flag f = VOREL_ONCE_INIT;`.
#define VOREL_ONCE_INIT PTHREAD_ONCE_INIT

namespace vorel {

// The POSIX once-control itself. A flag must be statically initialised with
// VOREL_ONCE_INIT (or PTHREAD_ONCE_INIT) and must not be copied once in use.
typedef pthread_once_t once_flag;

// Runs func unless a call with the same flag has run a function before; on return
// the function that ran for flag, this call's or a concurrent caller's, has ended.
// When callers race with different functions, only the winner's function runs.
//
// A func that throws counts as run: its exception leaves the call that ran it,
// the other callers return normally, and no call with that flag runs anything again.
// A thread cancelled inside func ends there, and flag is left as if the call had
// never been made; a thread that calls pthread_exit inside func ends there too.
//
// func may call call_once with another flag; calling it with its own flag is
// misuse that deadlocks, and the checked build (VOREL_CHECKED) reports it and aborts.
void call_once(void (*func)(), once_flag& flag);

}  // namespace vorel

#endif

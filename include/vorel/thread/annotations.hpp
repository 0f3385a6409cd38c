// Thread-safety annotations: macros that tell clang's -Wthread-safety analysis
// which mutex guards which data and which functions take, need or release which
// lock, so that a read or a write without its lock fails the build instead of
// racing at run time. Under clang they expand to its attributes; under every
// other compiler to nothing, so annotated code builds the same everywhere.
//
// Every mutex kind of the library is a capability and every read-write mutex a
// shared capability; every scoped lock is a scoped capability, so the analysis
// follows a lock object through lock(), unlock(), try_lock(), timed_lock(),
// promotion and demotion, and condition waits need their lock held.
//
//   VOREL_GUARDED_BY(m)           data read and written only with m held
//   VOREL_PT_GUARDED_BY(m)        the data a pointer points to, likewise
//   VOREL_ACQUIRED_BEFORE(m...)   this mutex is taken before m (-Wthread-safety-beta)
//   VOREL_ACQUIRED_AFTER(m...)    this mutex is taken after m (-Wthread-safety-beta)
//   VOREL_REQUIRES(m...)          the caller holds m exclusively
//   VOREL_REQUIRES_SHARED(m...)   the caller holds m, at least shared
//   VOREL_EXCLUDES(m...)          the caller does not hold m
//   VOREL_ACQUIRE(m...), VOREL_ACQUIRE_SHARED(m...)
//                                 takes m (exclusively, shared) and returns holding it
//   VOREL_RELEASE(m...), VOREL_RELEASE_SHARED(m...), VOREL_RELEASE_GENERIC(m...)
//                                 gives m up (held exclusively, shared, either)
//   VOREL_TRY_ACQUIRE(r, m...), VOREL_TRY_ACQUIRE_SHARED(r, m...)
//                                 holds m after returning r
//   VOREL_ASSERT_CAPABILITY(m), VOREL_ASSERT_SHARED_CAPABILITY(m)
//                                 checks at run time that m is held; the analysis trusts it
//   VOREL_RETURN_CAPABILITY(m)    the function returns (a reference to) m
//   VOREL_CAPABILITY(name), VOREL_SHARED_CAPABILITY(name), VOREL_SCOPED_CAPABILITY
//                                 on a class: a lock, a read-write lock, a lock object
//   VOREL_NO_THREAD_SAFETY_ANALYSIS
//                                 the function's body is not checked
//
// Where the analysis cannot follow the library's locks, it errs towards a warning
// rather than silence, except where noted:
// - a scoped lock counts as holding its mutex from its construction, also when
//   initially_locked is false or a try or timed constructor did not get the mutex
//   (test locked() before touching guarded data; this case is not checked);
// - a combined scoped read-write lock counts as read-locked from its construction,
//   whatever state it was asked for, and set_lock, try_set_lock and
//   timed_set_lock leave the analysis's view as it was;
// - after a try or timed promotion or demotion that failed, the lock counts as
//   released;
// - a recursive mutex locked again by its holder within one function is
//   reported as taken twice, since the analysis knows no re-entrant lock;
// - a condition wait's need for its lock is checked only by a clang that follows
//   scoped locks passed by reference (clang 14 does not).
#ifndef VOREL_THREAD_ANNOTATIONS_HPP
#define VOREL_THREAD_ANNOTATIONS_HPP

#include <vorel/detail/require_cxx17.hpp>

#if defined(__clang__)
#define VOREL_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define VOREL_THREAD_ANNOTATION(attribute)
#endif

#define VOREL_CAPABILITY(name) VOREL_THREAD_ANNOTATION(capability(name))
#define VOREL_SHARED_CAPABILITY(name) VOREL_THREAD_ANNOTATION(shared_capability(name))
#define VOREL_SCOPED_CAPABILITY VOREL_THREAD_ANNOTATION(scoped_lockable)

#define VOREL_GUARDED_BY(m) VOREL_THREAD_ANNOTATION(guarded_by(m))
#define VOREL_PT_GUARDED_BY(m) VOREL_THREAD_ANNOTATION(pt_guarded_by(m))
#define VOREL_ACQUIRED_BEFORE(...) VOREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VOREL_ACQUIRED_AFTER(...) VOREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

#define VOREL_REQUIRES(...) VOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VOREL_REQUIRES_SHARED(...) VOREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VOREL_EXCLUDES(...) VOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#define VOREL_ACQUIRE(...) VOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VOREL_ACQUIRE_SHARED(...) VOREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VOREL_RELEASE(...) VOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VOREL_RELEASE_SHARED(...) VOREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VOREL_RELEASE_GENERIC(...) VOREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VOREL_TRY_ACQUIRE(...) VOREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VOREL_TRY_ACQUIRE_SHARED(...) VOREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

#define VOREL_ASSERT_CAPABILITY(m) VOREL_THREAD_ANNOTATION(assert_capability(m))
#define VOREL_ASSERT_SHARED_CAPABILITY(m) VOREL_THREAD_ANNOTATION(assert_shared_capability(m))
#define VOREL_RETURN_CAPABILITY(m) VOREL_THREAD_ANNOTATION(lock_returned(m))

#define VOREL_NO_THREAD_SAFETY_ANALYSIS VOREL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif

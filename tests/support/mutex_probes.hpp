// Probes of the mutex kinds for tests: which lock forms a kind offers, and
// whether a thread other than the caller could take a mutex now.
#ifndef VOREL_TESTS_SUPPORT_MUTEX_PROBES_HPP
#define VOREL_TESTS_SUPPORT_MUTEX_PROBES_HPP

#include "test_support.hpp"

#include <vorel/thread/recursive_mutex.hpp>

#include <type_traits>

namespace vorel_test {

template <typename M, typename = void>
struct offers_try_lock : std::false_type {};
template <typename M>
struct offers_try_lock<M, std::void_t<typename M::scoped_try_lock>> : std::true_type {};

template <typename M, typename = void>
struct offers_timed_lock : std::false_type {};
template <typename M>
struct offers_timed_lock<M, std::void_t<typename M::scoped_timed_lock>> : std::true_type {};

// Whether kind M has a lock that never waits, and one with a deadline.
template <typename M>
constexpr bool has_try = offers_try_lock<M>::value;
template <typename M>
constexpr bool has_timed = offers_timed_lock<M>::value;

// Whether kind M lets its holder lock it again.
template <typename M>
constexpr bool is_recursive =
    std::is_same<M, vorel::recursive_mutex>::value || std::is_same<M, vorel::recursive_try_mutex>::value ||
    std::is_same<M, vorel::recursive_timed_mutex>::value;

// Whether a thread other than the caller can take m now. Kinds with a try-lock
// are asked with one, which never waits, so a held mutex answers false; the
// others can only be asked with a blocking lock, so for them m must be free: a
// probe that blocks aborts the run with a message saying so.
template <typename M>
bool another_thread_can_take(M& m) {
    bool taken = false;
    helper_thread t(
        [&] {
            if constexpr (has_try<M>) {
                typename M::scoped_try_lock l(m);
                taken = l.locked();
            } else {
                typename M::scoped_lock l(m);
                taken = l.locked();
            }
        },
        has_try<M> ? "thread that tries the mutex" : "thread that expects the mutex to be free");
    t.join();
    return taken;
}

}  // namespace vorel_test

#endif

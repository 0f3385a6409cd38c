// The contenders: vorel's primitives and their peers behind one small interface,
// so that every workload runs the same code on each of them.
//
// An exclusive contender has locked(f): run f holding the lock. A read-write
// contender has read(f) and write(f): run f holding the shared or the exclusive
// lock. vorel's locks are taken through their scoped locks, as an application does.
#ifndef VOREL_BENCH_CONTENDERS_HPP
#define VOREL_BENCH_CONTENDERS_HPP

#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <absl/synchronization/mutex.h>
#include <oneapi/tbb/mutex.h>
#include <oneapi/tbb/spin_mutex.h>
#include <oneapi/tbb/spin_rw_mutex.h>

#include <pthread.h>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace bench {

// M must be a vorel mutex kind that can be built without arguments and names its own scoped_lock,
// so one template serves the plain, try, timed and recursive kinds.
template <typename M>
struct vorel_exclusive {
    M m;
    template <typename F>
    void locked(F f) {
        typename M::scoped_lock l(m);
        f();
    }
};

template <typename M>
struct std_exclusive {
    M m;
    template <typename F>
    void locked(F f) {
        // lock_guard uses nothing but lock() and unlock(), so any M with those two fits, the timed
        // and recursive standard mutexes included.
        std::lock_guard<M> l(m);
        f();
    }
};

// The kind is a template argument, so each one is a contender type of its own that can be built
// without arguments, as make_unique<C>() in lock_unlock requires.
template <int Type>
struct posix_mutex {
    pthread_mutex_t m;
    posix_mutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, Type);
        pthread_mutex_init(&m, &attr);
        // Init has already taken what it needs from attr, so destroying it does not affect m.
        pthread_mutexattr_destroy(&attr);
    }
    ~posix_mutex() { pthread_mutex_destroy(&m); }
    template <typename F>
    void locked(F f) {
        // The unlock is a plain call rather than a destructor's, so f has to return normally: an
        // exception would leave m locked.
        pthread_mutex_lock(&m);
        f();
        pthread_mutex_unlock(&m);
    }
};

struct absl_exclusive {
    absl::Mutex m;
    template <typename F>
    void locked(F f) {
        absl::MutexLock l(&m);
        f();
    }
};

template <typename M>
struct tbb_exclusive {
    M m;
    template <typename F>
    void locked(F f) {
        typename M::scoped_lock l(m);
        f();
    }
};

namespace policy = vorel::read_write_scheduling_policy;

// The policy is part of the type, so visitors can name a contender by type alone; P must therefore
// be a constant expression.
template <typename M, policy::read_write_scheduling_policy_enum P>
struct vorel_read_write {
    M m{P};
    template <typename F>
    void read(F f) {
        typename M::scoped_read_lock l(m);
        f();
    }
    template <typename F>
    void write(F f) {
        typename M::scoped_write_lock l(m);
        f();
    }
};

struct std_read_write {
    std::shared_mutex m;
    template <typename F>
    void read(F f) {
        std::shared_lock<std::shared_mutex> l(m);
        f();
    }
    template <typename F>
    void write(F f) {
        std::lock_guard<std::shared_mutex> l(m);
        f();
    }
};

template <int Kind>
struct posix_read_write {
    pthread_rwlock_t m;
    posix_read_write() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        // This call is a glibc extension; Kind decides whether waiting writers can hold back new
        // readers.
        pthread_rwlockattr_setkind_np(&attr, Kind);
        pthread_rwlock_init(&m, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~posix_read_write() { pthread_rwlock_destroy(&m); }
    template <typename F>
    void read(F f) {
        pthread_rwlock_rdlock(&m);
        f();
        // One unlock call serves both modes, since the rwlock itself knows whether it is held
        // shared or exclusive.
        pthread_rwlock_unlock(&m);
    }
    template <typename F>
    void write(F f) {
        pthread_rwlock_wrlock(&m);
        f();
        pthread_rwlock_unlock(&m);
    }
};

struct absl_read_write {
    absl::Mutex m;
    template <typename F>
    void read(F f) {
        absl::ReaderMutexLock l(&m);
        f();
    }
    template <typename F>
    void write(F f) {
        absl::WriterMutexLock l(&m);
        f();
    }
};

struct tbb_read_write {
    tbb::spin_rw_mutex m;
    template <typename F>
    void read(F f) {
        // The flag is TBB's "write" argument, which defaults to true: without the false, readers
        // would exclude each other.
        tbb::spin_rw_mutex::scoped_lock l(m, false);
        f();
    }
    template <typename F>
    void write(F f) {
        tbb::spin_rw_mutex::scoped_lock l(m, true);
        f();
    }
};

// Calls visit.template operator()<C>(name) for vorel's read_write_mutex under each
// policy of the library's list, named vorel_<policy>.
template <typename Visit, std::size_t... I>
void for_each_vorel_policy(Visit& visit, std::index_sequence<I...>) {
    using vorel::detail::thread::read_write_policies;
    (visit.template operator()<vorel_read_write<vorel::read_write_mutex, read_write_policies[I].policy>>(
         std::string("vorel_") + read_write_policies[I].name),
     ...);
}

// Calls visit.template operator()<C>(name) for every read-write contender, vorel's
// policies first.
template <typename Visit>
void for_each_read_write(Visit&& visit) {
    // The sequence is 0 to n-1 for a list of n policies, so a policy added to the library's list
    // becomes a contender without a change here.
    for_each_vorel_policy(visit, std::make_index_sequence<std::size(vorel::detail::thread::read_write_policies)>());
    visit.template operator()<std_read_write>("std_shared_mutex");
    // In glibc the default kind prefers readers: new readers get in while a writer waits.
    visit.template operator()<posix_read_write<PTHREAD_RWLOCK_DEFAULT_NP>>("pthread_rwlock");
    // The NONRECURSIVE kind is the one for which glibc really prefers writers. A thread must not
    // nest read locks under it, since a writer waiting between the two would deadlock them.
    visit.template operator()<posix_read_write<PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP>>(
        "pthread_rwlock_prefer_writer");
    visit.template operator()<absl_read_write>("absl_mutex");
    visit.template operator()<tbb_read_write>("tbb_spin_rw_mutex");
}

}  // namespace bench

#endif

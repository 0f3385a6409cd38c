// Interposes the POSIX creation calls that the library makes, and its sleeps, so a
// test can make them fail in the calling thread, and counts the creations and
// destructions that succeed, the condition signals and broadcasts, and the sleeps
// (the pattern of interpose.hpp).
#include "test_support.hpp"

#include "interpose.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace vorel_test {
namespace {

// Holds only while clock_nanosleep is the last enumerator of posix_call: one added after it would
// index past the end of t_faults.
constexpr int call_kinds = static_cast<int>(posix_call::clock_nanosleep) + 1;

// Each thread has its own switches and counts, starting afresh. A fault must be armed in the
// thread that will make the call, and the counts read there too.
thread_local fault_switch t_faults[call_kinds];
thread_local native_counts t_counts;
thread_local sleep_counts t_sleeps;
thread_local int t_errorcheck_mutexes;

// The wrappers pass an uninitialised error and read it only after true, so fires must set it
// whenever it returns true.
bool should_fail(posix_call call, int& error) {
    return t_faults[static_cast<int>(call)].fires(error);
}

}  // namespace

// For example, fail_next(posix_call::clock_nanosleep, 7, 0, EINTR) interrupts the next seven
// sleeps of this thread and lets the eighth reach the real call.
void fail_next(posix_call call, int count, int skip, int error) {
    t_faults[static_cast<int>(call)].arm(count, skip, error);
}

// Disarms the calling thread only. The counts are left running.
void clear_faults() {
    for (fault_switch& f : t_faults)
        f.clear();
    t_errorcheck_mutexes = 0;
}

void errorcheck_next_mutex(int count) {
    t_errorcheck_mutexes = count;
}

// Returns a copy of totals that are never reset, so a test takes one before and one after and
// compares the difference.
native_counts current_native_counts() {
    return t_counts;
}

sleep_counts current_sleep_counts() {
    return t_sleeps;
}

}  // namespace vorel_test

using vorel_test::posix_call;
using vorel_test::should_fail;
using vorel_test::t_counts;
using vorel_test::t_errorcheck_mutexes;
using vorel_test::t_sleeps;

extern "C" {

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) {
    static void* slot;
    auto fn =
        vorel_test::next_definition<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)>("pthread_mutex_init", slot);
    int error;
    // An injected failure returns before the real call, so no mutex is created and none is
    // counted.
    if (should_fail(posix_call::mutex_init, error))
        return error;
    int res;
    // Only a mutex asked for with default attributes is switched to error checking. One that
    // brings its own attributes keeps its kind and does not use up the count.
    if (attr == nullptr && t_errorcheck_mutexes > 0) {
        --t_errorcheck_mutexes;
        // The real attribute calls, so that the attribute counts stay the library's own.
        static void* init_slot;
        static void* destroy_slot;
        auto attr_init =
            vorel_test::next_definition<int (*)(pthread_mutexattr_t*)>("pthread_mutexattr_init", init_slot);
        auto attr_destroy =
            vorel_test::next_definition<int (*)(pthread_mutexattr_t*)>("pthread_mutexattr_destroy", destroy_slot);
        pthread_mutexattr_t checking;
        attr_init(&checking);
        pthread_mutexattr_settype(&checking, PTHREAD_MUTEX_ERRORCHECK);
        res = fn(m, &checking);
        attr_destroy(&checking);
    } else {
        res = fn(m, attr);
    }
    if (res == 0)
        ++t_counts.mutex_inits;
    return res;
}

// Has no fault switch. A destroy that the system refuses is not counted, so it shows as an init
// without its destroy.
int pthread_mutex_destroy(pthread_mutex_t* m) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_mutex_t*)>("pthread_mutex_destroy", slot);
    int res = fn(m);
    if (res == 0)
        ++t_counts.mutex_destroys;
    return res;
}

int pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* attr) {
    static void* slot;
    auto fn =
        vorel_test::next_definition<int (*)(pthread_cond_t*, const pthread_condattr_t*)>("pthread_cond_init", slot);
    int error;
    if (should_fail(posix_call::cond_init, error))
        return error;
    int res = fn(c, attr);
    if (res == 0)
        ++t_counts.cond_inits;
    return res;
}

int pthread_cond_destroy(pthread_cond_t* c) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*)>("pthread_cond_destroy", slot);
    int res = fn(c);
    if (res == 0)
        ++t_counts.cond_destroys;
    return res;
}

int pthread_cond_signal(pthread_cond_t* c) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*)>("pthread_cond_signal", slot);
    // Counted whatever the call returns, and in the thread that signals, not in the one that is
    // woken.
    ++t_counts.cond_signals;
    return fn(c);
}

int pthread_cond_broadcast(pthread_cond_t* c) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_cond_t*)>("pthread_cond_broadcast", slot);
    ++t_counts.cond_broadcasts;
    return fn(c);
}

int pthread_mutexattr_init(pthread_mutexattr_t* attr) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_mutexattr_t*)>("pthread_mutexattr_init", slot);
    int error;
    if (should_fail(posix_call::mutexattr_init, error))
        return error;
    int res = fn(attr);
    if (res == 0)
        ++t_counts.mutexattr_inits;
    return res;
}

// Can be made to fail but keeps no count, since it neither creates nor destroys anything.
int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_mutexattr_t*, int)>("pthread_mutexattr_settype", slot);
    int error;
    if (should_fail(posix_call::mutexattr_settype, error))
        return error;
    return fn(attr, type);
}

int pthread_mutexattr_destroy(pthread_mutexattr_t* attr) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_mutexattr_t*)>("pthread_mutexattr_destroy", slot);
    int error;
    // An injected failure skips the real destroy, so mutexattr_destroys stays one behind
    // mutexattr_inits.
    if (should_fail(posix_call::mutexattr_destroy, error))
        return error;
    int res = fn(attr);
    if (res == 0)
        ++t_counts.mutexattr_destroys;
    return res;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create", slot);
    int error;
    // Applies to every thread started from the arming thread, test helpers included: a
    // cancellable_thread created while this fault is due would abort the run.
    if (should_fail(posix_call::create, error))
        return error;
    return fn(thread, attr, start, arg);
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_key_t*, void (*)(void*))>("pthread_key_create", slot);
    int error;
    if (should_fail(posix_call::key_create, error))
        return error;
    return fn(key, destructor);
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(pthread_key_t, const void*)>("pthread_setspecific", slot);
    int error;
    // On an injected failure the key keeps the value it had before.
    if (should_fail(posix_call::setspecific, error))
        return error;
    return fn(key, value);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    static void* slot;
    auto fn = vorel_test::next_definition<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>(
        "clock_nanosleep", slot);
    // Counted before the fault check, so an injected interruption is a sleep as well: seven
    // injected EINTRs and one full sleep give 8 sleeps, 7 of them interrupted.
    ++t_sleeps.sleeps;
    int res;
    // Either should_fail puts the injected error in res or the real call supplies it. An injected
    // one returns at once, without sleeping and without writing rem.
    if (!should_fail(posix_call::clock_nanosleep, res))
        res = fn(clock, flags, req, rem);
    // Compares the return value because clock_nanosleep returns its error number instead of
    // setting errno. Real interruptions by a signal are counted here along with injected ones.
    if (res == EINTR)
        ++t_sleeps.interrupted;
    return res;
}

}  // extern "C"

// The one pattern of every interposer in the test suites. A test executable's own
// definition of a C library function takes precedence over the C library's for
// the calls libvorel_thread.so makes; the interposer reaches the function it hides
// through next_definition, and a per-thread fault_switch decides whether a call
// fails instead, so a test never disturbs the threads it does not aim at.
//
//   F next_definition<F>(name, slot)  the hidden definition, looked up once per slot
//   struct fault_switch               after `skip` calls, fail the next `count` calls
#ifndef VOREL_TESTS_SUPPORT_INTERPOSE_HPP
#define VOREL_TESTS_SUPPORT_INTERPOSE_HPP

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vorel_test {

// The definition of `name` that the executable's own hides (the sanitizer's
// interceptor where there is one, else the C library's). The sanitizer runtimes
// call some interposed functions while they initialise, so the lookup uses no
// function-local static (its guard is intercepted) and the interposers' sources
// are built uninstrumented. `slot` is a static of the interposer, zero at first;
// looking a symbol up twice is harmless. No definition at all aborts the run.
template <typename F>
F next_definition(const char* name, void*& slot) {
    void* sym = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (sym == nullptr) {
        sym = dlsym(RTLD_NEXT, name);
        if (sym == nullptr) {
            std::fprintf(stderr, "test interposer: cannot find the real %s\n", name);
            std::abort();
        }
        __atomic_store_n(&slot, sym, __ATOMIC_RELEASE);
    }
    return reinterpret_cast<F>(sym);
}

// Kept in thread_local storage by each interposer, one per call it can fail, so
// arming it affects only the calling thread. Zero-initialised, it never fires.
struct fault_switch {
    int skip;   // calls still to pass before the failures
    int count;  // calls still to fail
    int error;  // what the failing calls report

    void arm(int fail_count, int pass_first, int fail_error) {
        skip = pass_first;
        count = fail_count;
        error = fail_error;
    }
    void clear() { arm(0, 0, 0); }

    // Called once per interposed call: true, with the error to report, when this
    // call is to fail.
    bool fires(int& fail_error) {
        if (count == 0)
            return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        fail_error = error;
        return true;
    }
};

}  // namespace vorel_test

#endif

#include <vorel/thread/once.hpp>

#include <vorel/thread/detail/assert.hpp>

#include "misuse.hpp"

#include <cxxabi.h>
#include <exception>

namespace vorel {
namespace {

typedef void (*once_callback)();

// What one call_once hands to the once-routine that may run in it. It lives on
// the stack of that call and is reached only by the thread that made it.
struct once_call {
    once_callback func;        // the function to run
    std::exception_ptr error;  // what func threw, to be rethrown outside pthread_once
#if VOREL_CHECKED
    once_flag* flag;   // the flag this call was made with
    once_call* outer;  // the run this thread was inside when func began, or null
#endif
};

// The once-routine takes no argument, so each caller leaves its once_call here
// for the routine that pthread_once may run in the same thread. A thread-local
// variable needs no creation and cannot fail to be set, and storing to it costs
// no more than the caller's own stack: a flag that has run costs the store and
// pthread_once's own test.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local once_call* t_call = nullptr;

#if VOREL_CHECKED
// The innermost once-routine run of this thread, linked through once_call::outer.
thread_local once_call* t_running = nullptr;

// Keeps t_running for the length of one run, also when func's thread unwinds.
class running_call {
public:
    explicit running_call(once_call* call) {
        call->outer = t_running;
        t_running = call;
    }
    ~running_call() { t_running = t_running->outer; }
    running_call(const running_call&) = delete;
    running_call& operator=(const running_call&) = delete;
};

void check_not_running(const once_flag* flag) {
    for (once_call* run = t_running; run != nullptr; run = run->outer) {
        if (run->flag == flag)
            detail::abort_on_misuse("call_once",
                                    "the function run for a flag called call_once with that same "
                                    "flag, which would wait for its own end for ever");
    }
}
#endif

// No exception of func may cross pthread_once: not every implementation unwinds
// through it, and one that cannot would leave the flag in progress for ever and
// every other caller waiting. So func's exception is kept in error and rethrown by
// call_once. The unwinding of a thread that is cancelled or calls pthread_exit
// inside func is no exception of func and must go on, or the process aborts
// instead of the thread ending; pthread_once is made to be unwound that way and
// resets the flag. That unwinding has no object, which the undefined-behaviour
// sanitizer mistakes for a null reference, hence the attribute (and noinline,
// since it would not survive inlining into the caller).
__attribute__((noinline, no_sanitize("null"))) void run_keeping_exception(once_callback func,
                                                                          std::exception_ptr& error) {
    try {
        func();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
}

void do_once() {
    // t_call is read once, before func runs: a nested call_once with another flag
    // replaces t_call, but not the once_call it pointed at before.
    once_call* call = t_call;
#if VOREL_CHECKED
    running_call running(call);
#endif
    run_keeping_exception(call->func, call->error);
}

}  // namespace

void call_once(void (*func)(), once_flag& flag) {
#if VOREL_CHECKED
    check_not_running(&flag);
    once_call call = {func, std::exception_ptr(), &flag, nullptr};
#else
    once_call call = {func, std::exception_ptr()};
#endif
    t_call = &call;
    int res = pthread_once(&flag, do_once);
    VOREL_ASSERT(res == 0);
    if (call.error)
        std::rethrow_exception(call.error);
}

}  // namespace vorel

#include <vorel/thread/once.hpp>

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>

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
};

pthread_key_t key;               // each thread's value points at its current once_call
int key_result = 0;              // pthread_key_create's result; written once under `once`
pthread_once_t once = PTHREAD_ONCE_INIT;

void key_init() {
    key_result = pthread_key_create(&key, 0);
}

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
    once_call* call = static_cast<once_call*>(pthread_getspecific(key));
    VOREL_ASSERT(call != 0);
    // Read func before the call: a nested call_once with another flag replaces
    // this thread's key value, but not the once_call it pointed at before.
    run_keeping_exception(call->func, call->error);
}

}  // namespace

void call_once(void (*func)(), once_flag& flag) {
    int res = pthread_once(&once, key_init);
    VOREL_ASSERT(res == 0);
    if (key_result != 0)
        throw thread_resource_error();

    once_call call = {func, std::exception_ptr()};
    // A failed set must stop here: do_once would find no call, or the stale one
    // of this thread's previous call_once, and the flag would be spent on it.
    res = pthread_setspecific(key, &call);
    if (res != 0)
        throw thread_resource_error();

    res = pthread_once(&flag, do_once);
    VOREL_ASSERT(res == 0);
    if (call.error)
        std::rethrow_exception(call.error);
}

}  // namespace vorel

// Interposes the C library's registration of fork handlers, following
// interpose.hpp: pthread_atfork is linked statically into each caller and calls
// this exported registration, which is what an executable can interpose. The
// sanitizer runtimes may register handlers of their own while they initialise,
// so this file is built uninstrumented and calls the instrumented pause only for
// the thread that armed it, once the real registration has returned.
#include "fork_registration_pause.hpp"

#include "interpose.hpp"

namespace vorel_test {
namespace {

thread_local bool t_armed = false;

}  // namespace

void arm_fork_registration_interposer() {
    t_armed = true;
}

}  // namespace vorel_test

extern "C" {

int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle) {
    static void* slot;
    auto fn =
        vorel_test::next_definition<int (*)(void (*)(), void (*)(), void (*)(), void*)>("__register_atfork", slot);
    int res = fn(prepare, parent, child, dso_handle);
    if (vorel_test::t_armed) {
        vorel_test::t_armed = false;
        vorel_test::park_after_fork_registration();
    }
    return res;
}

}  // extern "C"

// The pause of fork_registration_pause.hpp. The interposer that calls it lives in
// fork_registration_interpose.cpp, built uninstrumented.
#include "fork_registration_pause.hpp"

#include "pause_point.hpp"

namespace vorel_test {
namespace {

struct fork_registration_tag {};
typedef pause_point<fork_registration_tag> registration_point;

}  // namespace

void pause_after_next_fork_registration() {
    arm_fork_registration_interposer();
}

bool fork_registration_paused() {
    return registration_point::paused();
}

void resume_paused_fork_registration() {
    registration_point::resume("fork handler registration");
}

void park_after_fork_registration() {
    registration_point::park("fork handler registration");
}

}  // namespace vorel_test

// throw_on_misuse: how a checked build (VOREL_CHECKED) reports a lock misuse it
// detects: one line on standard error that names the operation and what was
// wrong, then lock_error, the exception every detected lock misuse raises, so the
// misusing call fails where it was made instead of hanging or passing silently.
// Internal.
#ifndef VOREL_SRC_CHECKED_MISUSE_HPP
#define VOREL_SRC_CHECKED_MISUSE_HPP

#include <vorel/thread/exceptions.hpp>

#include <cstdio>

#if VOREL_CHECKED

namespace vorel {
namespace {

[[noreturn]] inline void throw_on_misuse(const char* operation, const char* what) {
    std::fprintf(stderr, "vorel: %s: %s\n", operation, what);
    throw lock_error();
}

const char* const already_holds = "the calling thread already holds this mutex";
const char* const does_not_hold = "the calling thread does not hold this mutex";

}  // namespace
}  // namespace vorel

#endif
#endif

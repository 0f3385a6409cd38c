// Every public header includes this first, so that a compilation in an older
// standard ends with one message naming what is missing, instead of errors deep
// in code that needs C++17. An `#error` alone does not end a compilation, so the
// missing file after it does: compilers treat that as fatal and stop there.
#ifndef VOREL_DETAIL_REQUIRE_CXX17_HPP
#define VOREL_DETAIL_REQUIRE_CXX17_HPP

#if __cplusplus < 201703L
#error "vorel needs C++17 or later: compile with -std=c++17 (a CMake target that links vorel::thread gets it)"
#include "vorel: compilation stopped, see the error above"
#endif

#endif

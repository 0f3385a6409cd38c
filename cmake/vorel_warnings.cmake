# The project's warning flags, kept in this one place.
#
# vorel_target_warnings(<target>) gives one of the project's own targets (the
# library, its tests, examples and benchmarks) the flags its sources compile clean
# under; with VOREL_WARNINGS_AS_ERRORS a warning fails the build.
#
# VOREL_HEADER_WARNINGS is the stricter set the public headers keep clean under,
# with g++ and clang++, in C++17 and C++20, since they are compiled as part of
# every user's program and must not add to its warnings.

option(VOREL_WARNINGS_AS_ERRORS "Fail the build of the project's own targets on any warning" OFF)

set(VOREL_HEADER_WARNINGS
    -Wall -Wextra -Wpedantic -Wdeprecated -Wzero-as-null-pointer-constant -Wold-style-cast -Wshadow)

function(vorel_target_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(VOREL_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

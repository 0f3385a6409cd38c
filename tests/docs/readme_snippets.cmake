# Compiles every ```cpp block of README with COMPILER in C++17, warnings as
# errors (unused names aside: a snippet shows a name without using it). A block
# with main() is a complete program: it is built against LIBRARY and run, and
# its output must be what its comment `// prints: ...` says. Any other block
# is a fragment, compiled as the body of a function, or else at namespace scope
# (a fragment that defines functions), after every public header and a few
# declarations that stand for the user's own code.
# Expects COMPILER, README, INCLUDES, LIBRARY and WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(flags -std=c++17 -Wall -Wextra -Wpedantic -Werror -Wno-unused-variable -Wno-unused-but-set-variable
          -Wno-unused-function)
foreach(dir IN LISTS INCLUDES)
    list(APPEND flags -I${dir})
endforeach()
set(prelude [=[
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>
#include <vorel/thread/version.hpp>
#include <vorel/thread/xtime.hpp>
#include <chrono>
#include <map>
using namespace std::chrono_literals;
// The user's own code that the snippets call.
void compute();
long compute(int key);
void work();
struct buffer {};
extern vorel::xtime deadline;
]=])

file(READ ${README} text)
# Semicolons would split CMake's lists: they travel as a placeholder.
string(REPLACE ";" "@semicolon@" text "${text}")
string(REGEX MATCHALL "\n```cpp\n([^`]|`[^`]|``[^`])*\n```" blocks "${text}")
list(LENGTH blocks count)
if(count EQUAL 0)
    message(FATAL_ERROR "no ```cpp block found in ${README}")
endif()
set(failures "")
set(index 0)
foreach(block IN LISTS blocks)
    math(EXPR index "${index} + 1")
    string(REGEX REPLACE "^\n```cpp\n" "" code "${block}")
    string(REGEX REPLACE "\n```$" "\n" code "${code}")
    string(REPLACE "@semicolon@" ";" code "${code}")
    set(unit ${WORK}/snippet${index})
    if(code MATCHES "int main\\(")
        file(WRITE ${unit}.cpp "${code}")
        execute_process(COMMAND ${COMPILER} ${flags} ${unit}.cpp ${LIBRARY} -Wl,-rpath,${LIBRARY}/.. -o ${unit}
            RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(NOT res EQUAL 0)
            string(APPEND failures "--- program ${index} does not build:\n${code}\n${out}\n")
            continue()
        endif()
        get_filename_component(libdir ${LIBRARY} DIRECTORY)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${unit}
            RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
        string(REGEX MATCH "// prints: ([^\n]*)" said "${code}")
        if(NOT res EQUAL 0 OR NOT said OR NOT out STREQUAL "${CMAKE_MATCH_1}\n")
            string(APPEND failures "--- program ${index} ended with ${res} and printed '${out}', not what its comment says:\n${code}\n")
        endif()
        continue()
    endif()
    # The includes a fragment names go first either way.
    string(REGEX MATCHALL "#include <[^>\n]*>" includes "${code}")
    string(REGEX REPLACE "#include <[^>\n]*>" "" body "${code}")
    string(REPLACE ";" "\n" includes "${includes}")
    file(WRITE ${unit}_body.cpp "${includes}\n${prelude}\nvoid snippet() {\n${body}\n}\n")
    file(WRITE ${unit}_scope.cpp "${includes}\n${prelude}\n${body}\n")
    execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only ${unit}_body.cpp
        RESULT_VARIABLE res OUTPUT_VARIABLE body_out ERROR_VARIABLE body_out)
    if(NOT res EQUAL 0)
        execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only ${unit}_scope.cpp
            RESULT_VARIABLE res OUTPUT_VARIABLE scope_out ERROR_VARIABLE scope_out)
        if(NOT res EQUAL 0)
            string(APPEND failures "--- fragment ${index} compiles neither in a function nor at namespace scope:\n${code}\nin a function:\n${body_out}\nat namespace scope:\n${scope_out}\n")
        endif()
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "README snippets that ${COMPILER} does not accept:\n${failures}")
endif()
message(STATUS "${count} README snippets compiled with ${COMPILER}")

# Compiles each header alone with COMPILER in C++STD, a standard older than the
# library needs, and expects every one to stop with the library's own message
# as its only error, so the user reads what to change and nothing misleading.
# Expects COMPILER, STD, HEADERS, INCLUDES and WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(includes)
foreach(dir IN LISTS INCLUDES)
    list(APPEND includes -I${dir})
endforeach()
set(failures "")
foreach(header IN LISTS HEADERS)
    string(MAKE_C_IDENTIFIER ${header} unit)
    set(source ${WORK}/${unit}.cpp)
    file(WRITE ${source} "#include <${header}>\n")
    execute_process(COMMAND ${COMPILER} -std=c++${STD} -fsyntax-only ${includes} ${source}
        RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX MATCHALL "error: [^\n]*" errors "${out}")
    list(LENGTH errors count)
    if(res EQUAL 0 OR NOT count EQUAL 2 OR NOT errors MATCHES "^error: [^;]*vorel needs C\\+\\+17 or later"
       OR NOT errors MATCHES ";error: [^;]*compilation stopped, see the error above")
        string(APPEND failures "--- ${header}\n${out}\n")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "headers that do not stop with the C++17 message under ${COMPILER} -std=c++${STD}:\n${failures}")
endif()

# Compiles one translation unit per header with COMPILER in C++STD, warnings as
# errors. Each unit includes its header twice, so a header that is not
# self-contained or lacks its include guard fails too; then USES, a unit that
# instantiates the headers' templates, is compiled the same way. Every unit is
# tried and the failures are reported together.
# Expects COMPILER, STD, HEADERS, INCLUDES, FLAGS, USES and WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(includes)
foreach(dir IN LISTS INCLUDES)
    list(APPEND includes -I${dir})
endforeach()
set(units)
foreach(header IN LISTS HEADERS)
    string(MAKE_C_IDENTIFIER ${header} unit)
    set(source ${WORK}/${unit}.cpp)
    file(WRITE ${source} "#include <${header}>\n#include <${header}>\n")
    list(APPEND units ${source})
endforeach()
list(APPEND units ${USES})
set(failures "")
foreach(source IN LISTS units)
    execute_process(COMMAND ${COMPILER} -std=c++${STD} ${FLAGS} -Werror -fsyntax-only ${includes} ${source}
        RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT res EQUAL 0)
        string(APPEND failures "--- ${source}\n${out}\n")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "headers that do not compile clean with ${COMPILER} -std=c++${STD}:\n${failures}")
endif()

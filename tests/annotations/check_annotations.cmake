# Compiles SOURCE (with DEFINE defined, when given) by COMPILER with FLAGS and
# warnings as errors. With EXPECT empty the unit must compile; otherwise it must
# fail, and its diagnostics must contain EXPECT and name -Wthread-safety, so a
# unit that fails for any other reason fails the check.
# Expects COMPILER, SOURCE, DEFINE, FLAGS, INCLUDES and EXPECT.
set(args ${FLAGS} -Werror -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
    list(APPEND args -I${dir})
endforeach()
if(DEFINE)
    list(APPEND args -D${DEFINE})
endif()
execute_process(COMMAND ${COMPILER} ${args} ${SOURCE} RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "")
    if(NOT res EQUAL 0)
        message(FATAL_ERROR "${SOURCE} ${DEFINE} does not compile clean with ${COMPILER}:\n${out}")
    endif()
    return()
endif()
if(res EQUAL 0)
    message(FATAL_ERROR "${SOURCE} ${DEFINE} compiled with ${COMPILER}; it must fail with: ${EXPECT}")
endif()
string(FIND "${out}" "${EXPECT}" found)
string(FIND "${out}" "-Wthread-safety" named)
if(found EQUAL -1 OR named EQUAL -1)
    message(FATAL_ERROR "${SOURCE} ${DEFINE} failed, but not with the thread-safety diagnostic '${EXPECT}':\n${out}")
endif()

# Builds a parent project that embeds vorel's sources by ROUTE (add_subdirectory
# or FetchContent of the working tree as it is, or pinned: FetchContent of the
# commit the README pins, cloned from the checkout's own history) and enables
# testing itself. GoogleTest and Google Benchmark are hidden from it: embedding
# must need nothing but a compiler and CMake. The parent's `ctest -N` must list
# its own test and none of vorel's.
# Expects ROUTE, VOREL_SOURCE, SOURCE, WORK and COMPILER.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK})
set(source_override -DFETCHCONTENT_SOURCE_DIR_VOREL=${VOREL_SOURCE})
if(ROUTE STREQUAL "pinned")
    file(READ ${VOREL_SOURCE}/README.md readme)
    if(NOT readme MATCHES "GIT_TAG +([0-9a-f]+)")
        message(FATAL_ERROR "README.md pins no commit for FetchContent")
    endif()
    set(source_override -DVOREL_PIN=${CMAKE_MATCH_1})
endif()
vorel_run("configuring the parent project" COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
    -DCMAKE_CXX_COMPILER=${COMPILER} -DVOREL_ROUTE=${ROUTE}
    ${source_override} -DVOREL_SOURCE=${VOREL_SOURCE}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
vorel_run("building the parent project" COMMAND ${CMAKE_COMMAND} --build ${WORK} --parallel 2)
vorel_run("listing the parent's tests" COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${WORK})
if(NOT vorel_run_output MATCHES "Total Tests: 1\n" OR NOT vorel_run_output MATCHES "Test +#1: parent\\.consumer\n")
    message(FATAL_ERROR "the parent project lists tests other than its own:\n${vorel_run_output}")
endif()
vorel_run("running the parent's test" COMMAND ${CMAKE_CTEST_COMMAND} --output-on-failure WORKING_DIRECTORY ${WORK})

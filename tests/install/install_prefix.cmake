# Builds vorel from SOURCE_DIR as the README's install route does (a release
# build without tests or examples, GoogleTest and Google Benchmark hidden, since
# installing must need nothing but a compiler and CMake) and installs it into
# PREFIX, then checks the installed target. Expects SOURCE_DIR, COMPILER, WORK and PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK} ${PREFIX})
vorel_run("configuring vorel for the install" COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK} -G Ninja
    -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_BUILD_TYPE=Release -DVOREL_BUILD_TESTS=OFF -DVOREL_BUILD_EXAMPLES=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
vorel_run("building vorel for the install" COMMAND ${CMAKE_COMMAND} --build ${WORK} --parallel 2)
vorel_run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${WORK} --prefix ${PREFIX})

# The installed target names each include folder once.
file(GLOB_RECURSE targets_file ${PREFIX}/*/vorel-targets.cmake)
file(STRINGS ${targets_file} include_line REGEX "INTERFACE_INCLUDE_DIRECTORIES")
string(REGEX MATCHALL "/include" folders "${include_line}")
list(LENGTH folders count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "the installed target does not list its include folder exactly once: ${include_line}")
endif()

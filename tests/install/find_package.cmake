# Configures, builds and runs the consumer project against the installed package
# with the given compiler; the consumer sets no C++ standard of its own.
# Expects COMPILER, PREFIX, SOURCE and WORK.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK})
vorel_run("configuring the consumer" COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
    -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX})
vorel_run("building the consumer" COMMAND ${CMAKE_COMMAND} --build ${WORK})
vorel_run("running the consumer" COMMAND ${WORK}/consumer)

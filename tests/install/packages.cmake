# Makes the .tar.gz and the .deb with cpack from the built tree and checks that
# each holds the library, the headers with the generated version.hpp, the CMake
# package and the pkg-config file. Expects BUILD_DIR and WORK.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK})
vorel_run("cpack" COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}
    WORKING_DIRECTORY ${BUILD_DIR})
file(GLOB tarball ${WORK}/*.tar.gz)
file(GLOB deb ${WORK}/*.deb)
if(NOT tarball OR NOT deb)
    message(FATAL_ERROR "cpack made no .tar.gz or no .deb in ${WORK}")
endif()
vorel_run("listing the .tar.gz" COMMAND ${CMAKE_COMMAND} -E tar tf ${tarball})
set(listings "${vorel_run_output}")
vorel_run("listing the .deb" COMMAND dpkg-deb -c ${deb})
string(APPEND listings "${vorel_run_output}")
foreach(file IN ITEMS libvorel_thread.so include/vorel/thread/version.hpp include/vorel/thread/mutex.hpp
                      cmake/vorel/vorel-config.cmake cmake/vorel/vorel-targets.cmake pkgconfig/vorel.pc)
    string(REGEX MATCHALL "[^\n]*/${file}( -> [^\n]*)?\n" found "${listings}")
    list(LENGTH found count)
    if(NOT count EQUAL 2)
        message(FATAL_ERROR "${file} is not in both packages:\n${listings}")
    endif()
endforeach()

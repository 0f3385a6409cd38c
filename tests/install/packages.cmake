# Makes the packages with cpack from the built tree. The .tar.gz holds every
# installed file. The Debian packages split them as Debian ships a C++ library:
# libvorel1 the run-time library, libvorel-dev the headers, the CMake and
# pkg-config files and the unversioned link, each with versioned dependencies
# and its copyright file, the run-time package with the ldconfig trigger. Both
# are then unpacked into a scratch root, and a consumer is built against that
# root and run. Expects BUILD_DIR, CONSUMER, COMPILER, VERSION and WORK.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK})
vorel_run("cpack" COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}
    WORKING_DIRECTORY ${BUILD_DIR})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(GLOB tarball ${WORK}/*.tar.gz)
set(runtime ${WORK}/libvorel${major}_${VERSION}-1_amd64.deb)
set(development ${WORK}/libvorel-dev_${VERSION}-1_amd64.deb)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE amd64 "${arch}" runtime "${runtime}")
string(REPLACE amd64 "${arch}" development "${development}")
if(NOT tarball OR NOT EXISTS ${runtime} OR NOT EXISTS ${development})
    file(GLOB made ${WORK}/*)
    message(FATAL_ERROR "cpack made not the .tar.gz, ${runtime} and ${development}, but: ${made}")
endif()

# contains(<what> <listing> <present> <absent>): each file of <present> is in the
# listing once, and none of <absent> is.
function(contains what listing present absent)
    foreach(file IN LISTS present)
        string(REGEX MATCHALL "[^\n]*/${file}( -> [^\n]*)?\n" found "${listing}")
        list(LENGTH found count)
        if(NOT count EQUAL 1)
            message(FATAL_ERROR "${file} is not in ${what} once:\n${listing}")
        endif()
    endforeach()
    foreach(file IN LISTS absent)
        if(listing MATCHES "/${file}( |\n)")
            message(FATAL_ERROR "${file} should not be in ${what}:\n${listing}")
        endif()
    endforeach()
endfunction()

set(library libvorel_thread.so.${major})
set(build_files libvorel_thread.so include/vorel/thread/version.hpp include/vorel/thread/mutex.hpp
                cmake/vorel/vorel-config.cmake cmake/vorel/vorel-targets.cmake pkgconfig/vorel.pc)
vorel_run("listing the .tar.gz" COMMAND ${CMAKE_COMMAND} -E tar tf ${tarball})
contains(${tarball} "${vorel_run_output}" "${library};${build_files}" "")
vorel_run("listing ${runtime}" COMMAND dpkg-deb -c ${runtime})
contains(${runtime} "${vorel_run_output}" "${library};share/doc/libvorel${major}/copyright" "${build_files}")
vorel_run("listing ${development}" COMMAND dpkg-deb -c ${development})
contains(${development} "${vorel_run_output}" "${build_files};share/doc/libvorel-dev/copyright" "${library}")

vorel_run("the run-time package's dependencies" COMMAND dpkg-deb -f ${runtime} Depends)
if(NOT vorel_run_output MATCHES "libc6 \\(>= [0-9.]+\\)" OR NOT vorel_run_output MATCHES "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
    message(FATAL_ERROR "libvorel${major} does not depend on versions of libc6 and libstdc++6: ${vorel_run_output}")
endif()
vorel_run("the development package's dependencies" COMMAND dpkg-deb -f ${development} Depends)
if(NOT vorel_run_output STREQUAL "libvorel${major} (= ${VERSION}-1)\n")
    message(FATAL_ERROR "libvorel-dev does not depend on its own libvorel${major}: ${vorel_run_output}")
endif()
vorel_run("the run-time package's control files" COMMAND dpkg-deb -e ${runtime} ${WORK}/control)
file(READ ${WORK}/control/triggers triggers)
if(NOT triggers MATCHES "activate-noawait ldconfig")
    message(FATAL_ERROR "libvorel${major} does not trigger ldconfig: ${triggers}")
endif()

# A user's build against the two packages, unpacked where dpkg would put them.
set(root ${WORK}/root)
vorel_run("unpacking ${runtime}" COMMAND dpkg-deb -x ${runtime} ${root})
vorel_run("unpacking ${development}" COMMAND dpkg-deb -x ${development} ${root})
vorel_run("configuring the consumer" COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer -G Ninja
    -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_PREFIX_PATH=${root}/usr)
vorel_run("building the consumer" COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer)
file(GLOB_RECURSE linked ${root}/*/${library})
get_filename_component(libdir "${linked}" DIRECTORY)
vorel_run("running the consumer" COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/consumer/consumer)

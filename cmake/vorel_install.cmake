# Installing vorel: the library, its headers (with the generated version.hpp), a
# CMake package for find_package(vorel), a pkg-config file, and the CPack set-up
# that turns the same files into a .tar.gz and, as Debian ships a C++ library,
# two Debian packages: libvorel1 with the run-time library and libvorel-dev with
# everything a build needs. Each file belongs to the component of its package:
# runtime or development.
include(CMakePackageConfigHelpers)

set(VOREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorel)

# Shared libraries are not executable files (a Debian rule, harmless elsewhere).
install(TARGETS vorel_thread EXPORT vorel-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY include/vorel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/vorel/thread/version.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorel/thread COMPONENT development)
install(EXPORT vorel-targets NAMESPACE vorel:: FILE vorel-targets.cmake DESTINATION ${VOREL_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(cmake/vorel-config.cmake.in ${PROJECT_BINARY_DIR}/vorel-config.cmake
    INSTALL_DESTINATION ${VOREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorel-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorel-config.cmake ${PROJECT_BINARY_DIR}/vorel-config-version.cmake
    DESTINATION ${VOREL_CMAKE_DIR} COMPONENT development)

# The .pc file finds the prefix from its own place, so the installed tree can be
# moved or installed with `cmake --install --prefix` elsewhere than configured.
set(VOREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VOREL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(VOREL_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
    set(VOREL_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
    file(RELATIVE_PATH vorel_pc_up /prefix/${VOREL_PC_DIR} /prefix)
    string(REGEX REPLACE "/$" "" vorel_pc_up "${vorel_pc_up}")
    set(VOREL_PC_PREFIX "\${pcfiledir}/${vorel_pc_up}")
    set(VOREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(VOREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The compile definitions the target passes on (VOREL_CHECKED) go to pkg-config users too.
set(VOREL_PC_DEFINES "")
get_target_property(vorel_public_definitions vorel_thread INTERFACE_COMPILE_DEFINITIONS)
if(vorel_public_definitions)
    foreach(definition IN LISTS vorel_public_definitions)
        string(APPEND VOREL_PC_DEFINES " -D${definition}")
    endforeach()
endif()
configure_file(cmake/vorel.pc.in ${PROJECT_BINARY_DIR}/vorel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorel.pc DESTINATION ${VOREL_PC_DIR} COMPONENT development)

# Packages are made of vorel on its own, not of a project that embeds it.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(CPACK_PACKAGE_NAME vorel)
set(CPACK_PACKAGE_VENDOR "the vorel developers")
set(VOREL_PACKAGE_MAINTAINER "vorel developers <vorel@example.org>" CACHE STRING
    "The Maintainer of the Debian packages: a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${VOREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# The Debian packages, one per component.
set(vorel_deb_version ${PROJECT_VERSION}-1)
set(vorel_runtime_package libvorel${PROJECT_VERSION_MAJOR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vorel_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The summary above is each package's first line; CPack indents the rest.
set(vorel_deb_about "vorel gives C++17 programs threads and thread groups, six mutex kinds locked
through scoped locks, a condition variable that works with every kind, a
barrier, one-time initialisation, thread-specific storage, and read-write
mutexes with four scheduling policies, promotion and demotion.
")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${vorel_deb_about}
This package holds the shared library that vorel programs run with.")
# dpkg-shlibdeps reads the library's needs: libc6 and libstdc++6 at the versions
# it was built against, written with their lowest versions.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic loader's cache is renewed once after every package that triggers it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vorel_runtime_package} (= ${vorel_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${vorel_deb_about}
This package holds what a build of a vorel program needs: the headers, the
CMake package for find_package(vorel), the pkg-config file and the link to the
library.")
# Each Debian package carries the licence in Debian's form and its Debian
# changelog (compressed as Debian requires) at its own place.
string(TIMESTAMP vorel_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN ITEMS runtime development)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian)
    file(WRITE ${changelog} "${package} (${vorel_deb_version}) unstable; urgency=medium

  * vorel ${PROJECT_VERSION}; its changes are in vorel's CHANGELOG.md.

 -- ${VOREL_PACKAGE_MAINTAINER}  ${vorel_deb_date}
")
    file(ARCHIVE_CREATE OUTPUT ${changelog}.gz PATHS ${changelog} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog}.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
include(CPack)

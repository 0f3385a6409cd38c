# Installing vorel: the library, its headers (with the generated version.hpp), a
# CMake package for find_package(vorel), a pkg-config file, and the CPack set-up
# that turns the same files into a .tar.gz and a Debian package.
include(CMakePackageConfigHelpers)

set(VOREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorel)

install(TARGETS vorel_thread EXPORT vorel-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/vorel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/vorel/thread/version.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorel/thread)
install(EXPORT vorel-targets NAMESPACE vorel:: FILE vorel-targets.cmake DESTINATION ${VOREL_CMAKE_DIR})
configure_package_config_file(cmake/vorel-config.cmake.in ${PROJECT_BINARY_DIR}/vorel-config.cmake
    INSTALL_DESTINATION ${VOREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorel-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorel-config.cmake ${PROJECT_BINARY_DIR}/vorel-config-version.cmake
    DESTINATION ${VOREL_CMAKE_DIR})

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
install(FILES ${PROJECT_BINARY_DIR}/vorel.pc DESTINATION ${VOREL_PC_DIR})

# Packages are made of vorel on its own, not of a project that embeds it.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(CPACK_PACKAGE_NAME vorel)
set(CPACK_PACKAGE_VENDOR "the vorel developers")
set(CPACK_PACKAGE_CONTACT "the vorel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)

# Every place that states vorel's version agrees with the project's VERSION: the
# generated version.hpp, the newest CHANGELOG section, the reference's version
# and title, the README's find_package line and package names, and the commit
# the README pins for FetchContent, which must be in this checkout's history and
# declare the same version. Outside a git checkout, or in a shallow one, the pin
# is checked only for its form. Expects SOURCE_DIR, VERSION and VERSION_HEADER.
set(problems "")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" parts "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})
string(REPLACE "." "\\." version_re "${VERSION}")

# expect(<file> <regex> <what>): the file has a match of the regex.
function(expect file regex what)
    file(READ ${file} text)
    if(NOT text MATCHES "${regex}")
        set(problems "${problems}\n${file}: ${what} does not say ${VERSION}" PARENT_SCOPE)
    endif()
endfunction()

expect(${VERSION_HEADER} "#define VOREL_VERSION_MAJOR ${major}\n#define VOREL_VERSION_MINOR ${minor}\n#define VOREL_VERSION_PATCH ${patch}\n#define VOREL_VERSION_STRING \"${version_re}\"\n"
       "the version macros")
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md sections REGEX "^## ")
list(GET sections 0 newest)
if(NOT newest MATCHES "^## ${version_re}( |$)")
    string(APPEND problems "\nCHANGELOG.md: the newest section, '${newest}', is not ${VERSION}")
endif()
expect(${SOURCE_DIR}/docs/Doxyfile "\nPROJECT_NUMBER += ${version_re}\n" "PROJECT_NUMBER")
expect(${SOURCE_DIR}/docs/mainpage.md "^# vorel ${version_re} reference" "the reference's title")

file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL "find_package\\(vorel [0-9.]+" uses "${readme}")
string(REGEX MATCHALL "(vorel-|libvorel[0-9]*_|libvorel-dev_)[0-9][0-9.]*[0-9]" packages "${readme}")
foreach(use IN LISTS uses)
    if(NOT use STREQUAL "find_package(vorel ${major}.${minor}")
        string(APPEND problems "\nREADME.md: '${use}' asks for another version than ${major}.${minor}")
    endif()
endforeach()
foreach(package IN LISTS packages)
    if(NOT package MATCHES "(vorel-|libvorel${major}_|libvorel-dev_)${version_re}$")
        string(APPEND problems "\nREADME.md: the package '${package}' is not of ${VERSION}")
    endif()
endforeach()
if(NOT uses OR NOT packages)
    string(APPEND problems "\nREADME.md: no find_package(vorel ...) line or no package name found")
endif()

string(REGEX MATCHALL "GIT_TAG +[^ \n)]+" pins "${readme}")
list(LENGTH pins count)
if(NOT count EQUAL 1 OR NOT pins MATCHES "^GIT_TAG +([0-9a-f]+)$")
    string(APPEND problems "\nREADME.md: not one FetchContent GIT_TAG naming a commit: ${pins}")
else()
    set(pin ${CMAKE_MATCH_1})
    string(LENGTH "${pin}" length)
    if(NOT length EQUAL 40)
        string(APPEND problems "\nREADME.md: the pinned commit '${pin}' is not a full commit id")
    endif()
    execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --is-shallow-repository
        RESULT_VARIABLE not_git OUTPUT_VARIABLE shallow ERROR_QUIET)
    if(not_git OR shallow MATCHES "true")
        message(STATUS "no full git history: the pinned commit ${pin} is checked only for its form")
    else()
        execute_process(COMMAND git -C ${SOURCE_DIR} merge-base --is-ancestor ${pin} HEAD
            RESULT_VARIABLE outside OUTPUT_QUIET ERROR_QUIET)
        execute_process(COMMAND git -C ${SOURCE_DIR} show ${pin}:CMakeLists.txt
            RESULT_VARIABLE missing OUTPUT_VARIABLE pinned_cmake ERROR_QUIET)
        if(outside OR missing)
            string(APPEND problems "\nREADME.md: the pinned commit ${pin} is not in this checkout's history")
        elseif(NOT pinned_cmake MATCHES "project\\(vorel VERSION ${version_re} ")
            string(APPEND problems "\nREADME.md: the pinned commit ${pin} is not of version ${VERSION}")
        endif()
    endif()
endif()

if(problems)
    message(FATAL_ERROR "the version is stated inconsistently:${problems}")
endif()

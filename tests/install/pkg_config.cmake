# Builds the consumer's main.cpp with one compiler command whose flags all come
# from `pkg-config --cflags --libs vorel` (and STD, the standard option a compiler
# needs, if any), then runs it. Expects COMPILER, STD, PKG_CONFIG, PREFIX, LIBDIR,
# SOURCE and WORK.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
vorel_run("pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs vorel)
string(STRIP "${vorel_run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
vorel_run("pkg-config libdir" COMMAND ${PKG_CONFIG} --variable=libdir vorel)
string(STRIP "${vorel_run_output}" libdir)
vorel_run("compiling with the pkg-config flags"
    COMMAND ${COMPILER} ${STD} ${SOURCE} -o ${WORK}/consumer ${flags} -Wl,-rpath,${libdir})
vorel_run("running the consumer" COMMAND ${WORK}/consumer)

# vorel_run(<what> COMMAND ...): runs a command of a consumer check and stops the
# check with <what> and the command's output when it fails.
function(vorel_run what)
    execute_process(${ARGN} RESULT_VARIABLE res OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT res EQUAL 0)
        message(FATAL_ERROR "${what} failed (${res}):\n${out}")
    endif()
    set(vorel_run_output "${out}" PARENT_SCOPE)
endfunction()

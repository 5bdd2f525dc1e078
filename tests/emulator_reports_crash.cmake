# Runs the crash probe through the cross-compiling emulator with stdin not a
# terminal, as under CTest and CI, and fails unless a crash ends with a
# non-zero status and no debugger (which may end it with 0) took it over, and
# a normal exit keeps its own status.
#   EMULATOR  the emulator command (scripts/wine-run)
#   PROBE     the crash probe program
execute_process(COMMAND ${EMULATOR} ${PROBE} exit 3
  INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status STREQUAL "3")
  message(FATAL_ERROR "a program that exits with 3 ended with '${status}' under ${EMULATOR}:\n${output}")
endif()

execute_process(COMMAND ${EMULATOR} ${PROBE}
  INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT output MATCHES "writing to an address no process has")
  message(FATAL_ERROR "the crash probe did not run under ${EMULATOR} ('${status}'):\n${output}")
endif()
if(output MATCHES "still running")
  message(FATAL_ERROR "writing to an address no process has did not stop the probe:\n${output}")
endif()
# A debugger that took over prints its register dump; whether the program
# then ends with 0 is a race, so its presence alone fails the check.
if(output MATCHES "Register dump:|Backtrace:")
  message(FATAL_ERROR "a crash debugger took over the crashed probe under ${EMULATOR}:\n${output}")
endif()
if(status STREQUAL "0")
  message(FATAL_ERROR "a crash ended with status 0 under ${EMULATOR}: a crashing test would pass:\n${output}")
endif()
message(STATUS "a crash ends with status ${status}")

# Runs COMMAND (a list joined with "|") and checks its exit code is EXIT and
# its standard output and error together match MATCH.
#   cmake "-DCOMMAND=wine64|vantrel.exe|status" -DEXIT=1 -DMATCH=reader -P expect_exit.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT "${rc}" STREQUAL "${EXIT}")
    message(FATAL_ERROR "exit code ${rc}, expected ${EXIT}")
endif()
if(NOT out MATCHES "${MATCH}")
    message(FATAL_ERROR "output does not match \"${MATCH}\"")
endif()

# The DLL writes a capture file on Windows: the tool captures a status with no
# reader into FILE, and its capture-summary reads the file back.
#   cmake "-DTOOL=wine64|vantrel.exe" -DFILE=cap.pcapng -P capture_check.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" tool "${TOOL}")
file(REMOVE "${FILE}")
execute_process(COMMAND ${tool} --quiet --capture "${FILE}" status --wait 0.5
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc STREQUAL "1")
    message(FATAL_ERROR "status with a capture: exit code ${rc}, expected 1\n${out}")
endif()
execute_process(COMMAND ${tool} capture-summary "${FILE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc STREQUAL "0" OR NOT out MATCHES "capture of vantrel [0-9.]+"
   OR NOT out MATCHES "capture begins, link closed" OR NOT out MATCHES "capture ends: stopped")
    message(FATAL_ERROR "capture-summary: exit code ${rc}, or lines missing")
endif()
file(REMOVE "${FILE}")

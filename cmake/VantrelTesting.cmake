# Helpers for tests that run against the emulated reader.  Such a test process
# must have the umockdev preload from its very start; with AddressSanitizer or
# ThreadSanitizer the sanitizer's runtime has to come first in the preload list.
find_package(GTest REQUIRED)

set(VANTREL_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${VANTREL_TEST_TMPDIR})

set(_vantrel_preload "libumockdev-preload.so.0")
set(_vantrel_runtime_address libasan.so)
set(_vantrel_runtime_thread libtsan.so)
if(VANTREL_SANITIZE STREQUAL "address" OR VANTREL_SANITIZE STREQUAL "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_vantrel_runtime_${VANTREL_SANITIZE}}
                    OUTPUT_VARIABLE _vantrel_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_vantrel_preload "${_vantrel_runtime}:${_vantrel_preload}")
endif()
# libusb, GLib and umockdev are not instrumented: their internals are suppressed.
set(_vantrel_tsan_options "suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp halt_on_error=1")

# vantrel_emu_test(NAME <test> COMMAND <cmd...> [TIMEOUT s] [LABELS l...])
# A CTest test whose process runs with the emulated bus available.
function(vantrel_emu_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "LD_PRELOAD=${_vantrel_preload};TMPDIR=${VANTREL_TEST_TMPDIR};ASAN_OPTIONS=detect_leaks=1;TSAN_OPTIONS=${_vantrel_tsan_options}"
        TIMEOUT ${T_TIMEOUT} LABELS "emu;${T_LABELS}")
endfunction()

# Helpers for tests that run against the emulated reader.  Such a test process
# must have the umockdev preload from its very start; with AddressSanitizer or
# ThreadSanitizer the sanitizer's runtime has to come first in the preload list
# (UndefinedBehaviorSanitizer alone has no such need).
find_package(GTest REQUIRED)

set(VANTREL_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${VANTREL_TEST_TMPDIR})

# Python for the tests that use it: Debian's own interpreter first (the one the
# python3-vantrel package depends on, with python3-pytest's pytest), else the
# first on PATH.
find_program(VANTREL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VANTREL_PYTHON3 python3)

set(_vantrel_preload "libumockdev-preload.so.0")
# VANTREL_SANITIZER_RUNTIME: the runtime that must be loaded first, or empty.
set(VANTREL_SANITIZER_RUNTIME "")
if("address" IN_LIST VANTREL_SANITIZERS)
    set(_vantrel_runtime libasan.so)
elseif("thread" IN_LIST VANTREL_SANITIZERS)
    set(_vantrel_runtime libtsan.so)
endif()
if(_vantrel_runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_vantrel_runtime}
                    OUTPUT_VARIABLE VANTREL_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_vantrel_preload "${VANTREL_SANITIZER_RUNTIME}:${_vantrel_preload}")
endif()
# libusb, GLib and umockdev are not instrumented: their internals are suppressed.
set(_vantrel_tsan_options "suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp halt_on_error=1")
# Undefined behaviour: stop at the first report, with the stack that led there.
set(VANTREL_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1")

# The sanitizers' settings for a test whose sanitized programs get the umockdev
# preload from vantrel-emu, which puts it first: the ASan runtime then comes
# second, which is harmless since the preload replaces no allocator.
set(VANTREL_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"
    "UBSAN_OPTIONS=${VANTREL_UBSAN_OPTIONS}")
# For a test whose programs are not instrumented but load the instrumented
# library (hosts built against an installed copy): without the ASan runtime in
# front, their allocations bypass it.  It then runs under every program of the
# test, the shell's tools, cmake and the compiler included, which leave memory
# behind on exit by design: no leak checking there (the link and tool tests
# check the library's leaks).
set(VANTREL_SANITIZER_HOST_ENV "UBSAN_OPTIONS=${VANTREL_UBSAN_OPTIONS}")
if("address" IN_LIST VANTREL_SANITIZERS)
    list(APPEND VANTREL_SANITIZER_HOST_ENV "LD_PRELOAD=${VANTREL_SANITIZER_RUNTIME}"
         "ASAN_OPTIONS=detect_leaks=0")
endif()

# vantrel_emu_test(NAME <test> COMMAND <cmd...> [TIMEOUT s] [LABELS l...])
# A CTest test whose process runs with the emulated bus available.
function(vantrel_emu_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "LD_PRELOAD=${_vantrel_preload};TMPDIR=${VANTREL_TEST_TMPDIR};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=${VANTREL_UBSAN_OPTIONS};TSAN_OPTIONS=${_vantrel_tsan_options}"
        TIMEOUT ${T_TIMEOUT} LABELS "emu;${T_LABELS}")
endfunction()

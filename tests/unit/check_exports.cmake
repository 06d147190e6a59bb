# Checks that LIBRARY exports exactly the functions HEADER declares with
# VANTREL_API, each as a function, and nothing else.
#   cmake -DLIBRARY=<libvantrel.so> -DHEADER=<vantrel.h> -P check_exports.cmake
if(NOT EXISTS "${LIBRARY}")
    message(FATAL_ERROR "no shared object at ${LIBRARY}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/VantrelHeaderExports.cmake)
vantrel_header_exports("${HEADER}" expected)

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(actual)
set(not_functions)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
        set(type ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        # Version nodes of the linker script show up as absolute symbols.
        if(type STREQUAL "A" AND name MATCHES "^VANTREL_[0-9]+$")
            continue()
        endif()
        list(APPEND actual ${name})
        if(NOT type STREQUAL "T")
            list(APPEND not_functions "${name} (${type})")
        endif()
    endif()
endforeach()
list(SORT actual)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra OR not_functions)
    message(FATAL_ERROR "exports differ from ${HEADER}:\n"
            "  missing: ${missing}\n  extra: ${extra}\n  not functions: ${not_functions}")
endif()
message(STATUS "exports: ${actual}")

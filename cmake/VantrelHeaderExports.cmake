# vantrel_header_exports(<header> <out-var>): the names of the functions the
# public header declares with VANTREL_API, sorted.  Declarations start a line
# with the macro (its own #define lines do not).  Used by the export checks of
# the shared object (nm) and of the Windows DLL (objdump).
function(vantrel_header_exports header out)
    file(READ "${header}" text)
    string(REGEX MATCHALL "\nVANTREL_API[^;(]*\\(" declarations "\n${text}")
    set(names)
    foreach(d IN LISTS declarations)
        string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($" _ "${d}")
        list(APPEND names ${CMAKE_MATCH_1})
    endforeach()
    list(SORT names)
    if(NOT names)
        message(FATAL_ERROR "no VANTREL_API declarations found in ${header}")
    endif()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

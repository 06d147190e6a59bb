# Installation: the shared library with its SONAME links, vantrel.h, the CMake
# package (vantrel::vantrel), vantrel.pc, the vantrel tool and the udev rule.
# The emulated reader and the tests are never installed.
include(CMakePackageConfigHelpers)

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel)

install(TARGETS vantrel EXPORT vantrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vantrelTargets NAMESPACE vantrel:: DESTINATION ${VANTREL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vantrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vantrelConfig.cmake INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantrelConfig.cmake
    ${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake DESTINATION ${VANTREL_CMAKE_DIR})

# pkg-config.  The prefix is the one of the install step (cmake --install
# --prefix may differ from the configured one), so the file is completed
# then; directories given as absolute paths are kept as they are.
set(VANTREL_PC_PREFIX "@VANTREL_PC_PREFIX@") # filled in at install time
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(VANTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(VANTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vantrel.pc.in ${PROJECT_BINARY_DIR}/vantrel.pc.stage @ONLY)
install(CODE "
    set(VANTREL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/vantrel.pc.stage\" \"${PROJECT_BINARY_DIR}/vantrel.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/vantrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET vantrel-tool)
    install(TARGETS vantrel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Access for the logged-in user (udev looks in <prefix>/lib/udev/rules.d for
# the prefix /usr; other prefixes need a copy or link in /etc/udev/rules.d).
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-vantrel.rules DESTINATION lib/udev/rules.d)

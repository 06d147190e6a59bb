# Installation: the shared library with its SONAME links, vantrel.h and
# vantrel.hpp, the CMake package (vantrel::vantrel), vantrel.pc, the vantrel
# tool and the udev rule, the reference manual, the tool's manual page and
# bash completion.
# The emulated reader, for host developers without a reader, with its manual
# page.  The tests are never installed.  Components, one
# Debian package each (cmake/VantrelPackage.cmake): runtime (the shared object
# and its SONAME link, the udev rule), dev (headers, .so link, CMake package,
# vantrel.pc, the reference manual), tools (the vantrel tool, its manual
# page and bash completion), emu (vantrel-emu and its manual page) and python
# (the Python binding).
include(CMakePackageConfigHelpers)

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel)

install(TARGETS vantrel EXPORT vantrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT vantrelTargets NAMESPACE vantrel:: DESTINATION ${VANTREL_CMAKE_DIR}
    COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vantrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vantrelConfig.cmake INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantrelConfig.cmake
    ${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake DESTINATION ${VANTREL_CMAKE_DIR}
    COMPONENT dev)

# pkg-config.  The prefix is the one of the install step (cmake --install
# --prefix may differ from the configured one), so the file is completed
# then; directories given as absolute paths are kept as they are.  Each
# install step completes its own copy (named after its DESTDIR and prefix), so
# that two installs of one build at the same time, a package build and a
# scratch install for instance, never write one another's file.
set(VANTREL_PC_PREFIX "@VANTREL_PC_PREFIX@") # filled in at install time
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(VANTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(VANTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vantrel.pc.in ${PROJECT_BINARY_DIR}/vantrel.pc.stage @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_vantrel_pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
    set(_vantrel_pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
    set(VANTREL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 _vantrel_pc_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(_vantrel_pc \"${PROJECT_BINARY_DIR}/pc-\${_vantrel_pc_key}/vantrel.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/vantrel.pc.stage\" \"\${_vantrel_pc}\" @ONLY)
    file(INSTALL DESTINATION \"${_vantrel_pc_dest}\" TYPE FILE FILES \"\${_vantrel_pc}\")
    get_filename_component(_vantrel_pc_dir \"\${_vantrel_pc}\" DIRECTORY)
    file(REMOVE_RECURSE \"\${_vantrel_pc_dir}\")
" COMPONENT dev)

if(TARGET vantrel-tool)
    install(TARGETS vantrel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # The Wireshark dissector of the capture files the tool and the library write.
    install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vantrel.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel/wireshark COMPONENT tools)
endif()
if(TARGET vantrel-emu)
    install(TARGETS vantrel-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emu)
endif()
if(TARGET vantrel_emu_man)
    install(FILES ${PROJECT_BINARY_DIR}/docs/vantrel-emu.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emu)
endif()

# Access for the logged-in user (udev looks in <prefix>/lib/udev/rules.d for
# the prefix /usr; other prefixes need a copy or link in /etc/udev/rules.d).
# With the library: every host needs it, not only the tool.  The group-based
# rule for machines with no one at a seat is an example, for /etc.
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-vantrel.rules DESTINATION lib/udev/rules.d
    COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-vantrel-group.rules.example
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvantrel${PROJECT_VERSION_MAJOR}/examples
    COMPONENT runtime)

# The tool's manual page (compressed by docs/CMakeLists.txt) and its bash
# completion.
if(TARGET vantrel_man)
    install(FILES ${PROJECT_BINARY_DIR}/docs/vantrel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(TARGET vantrel-tool AND NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/vantrel/vantrel.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vantrel
        COMPONENT tools)
endif()

# The C# declarations, the wrapper class and mono's map from "vantrel" to the
# runtime package's libvantrel.so.0, for hosts to build into their programs.
if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Vantrel.cs
        ${PROJECT_SOURCE_DIR}/bindings/csharp/VantrelReader.cs
        ${PROJECT_SOURCE_DIR}/bindings/csharp/Vantrel.dll.config
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vantrel/csharp COMPONENT dev)
endif()

# The reference manual, with the development files.
if(TARGET vantrel_docs)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvantrel-dev/html COMPONENT dev)
endif()

# The Python binding, pure Python, where Debian's python3 looks for the
# system's packages (for the prefix /usr); it finds the library of the same
# prefix by itself (bindings/python/vantrel/_native.py).  Only on request
# (cmake --install --component python, and the package python3-vantrel):
# Debian's python3 does not look in <prefix>/lib/python3 for other prefixes.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/vantrel/
    DESTINATION lib/python3/dist-packages/vantrel COMPONENT python EXCLUDE_FROM_ALL
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

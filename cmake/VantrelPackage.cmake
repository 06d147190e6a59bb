# Debian packages with CPack, one per install component:
#   libvantrel0     runtime: libvantrel.so.<version> and its SONAME link, the udev rule
#   libvantrel-dev  dev: vantrel.h, vantrel.hpp, the libvantrel.so link, the CMake package,
#                   vantrel.pc, the reference manual
#   vantrel-tools   tools: the vantrel tool, its manual page and bash completion
#   vantrel-emu     emu: the emulated reader vantrel-emu and its manual page
#   python3-vantrel python: the Python binding (Architecture all)
# Built with `cpack -G DEB` in a build directory (scripts/package.sh configures
# one with the prefix /usr).  The packages always install under /usr, and pass
# lintian without an error or a warning (tests/package/deb_test.sh): each has
# its machine-readable copyright file and changelog.Debian.gz in
# /usr/share/doc/<package> (packaging/debian; installed only into packages,
# not by a plain `cmake --install`), and lintian overrides, where one is
# needed, in packaging/debian/<package>.lintian-overrides, each with its reason.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "the vantrel developers")
set(CPACK_PACKAGE_CONTACT "the vantrel developers <vantrel@vantrel.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a summary line of its own, the first line of its
# description.  CPackDeb puts the package summary in front of every package's
# description unless it is CPack's default one: so it is that one here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The install step runs with DESTDIR and the prefix /usr, so that vantrel.pc
# and the CMake package name /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Release packages carry no debug information.
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the packaging run.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_COMPONENTS_ALL runtime dev tools python)
if(TARGET vantrel-emu)
    list(APPEND CPACK_COMPONENTS_ALL emu)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE vantrel)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantrel.example/vantrel")
# Control files (maintainer scripts 0755, the rest 0644) as Debian has them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(_vantrel_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(_vantrel_deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)

# The changelog's latest entry is this version.
file(STRINGS ${_vantrel_deb_dir}/changelog _vantrel_changelog_top LIMIT_COUNT 1)
if(NOT _vantrel_changelog_top MATCHES "^vantrel \\(${_vantrel_deb_version}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog begins '${_vantrel_changelog_top}', "
            "not with the version ${_vantrel_deb_version}")
endif()
# changelog.Debian.gz, compressed as Debian wants it (gzip -9n: no name, no
# time stamp), once for every package.
find_program(VANTREL_GZIP gzip REQUIRED)
set(_vantrel_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${_vantrel_changelog_gz}
    COMMAND ${VANTREL_GZIP} -9n -c ${_vantrel_deb_dir}/changelog > ${_vantrel_changelog_gz}
    DEPENDS ${_vantrel_deb_dir}/changelog VERBATIM
    COMMENT "Compressing the Debian changelog")
add_custom_target(vantrel_deb_changelog ALL DEPENDS ${_vantrel_changelog_gz})

# vantrel_deb_files(<component> <package>): the copyright file, the changelog
# and the lintian overrides (when there are any) of one package, installed
# into the package only.
function(vantrel_deb_files component package)
    install(FILES ${_vantrel_deb_dir}/copyright ${_vantrel_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    if(EXISTS ${_vantrel_deb_dir}/${package}.lintian-overrides)
        install(FILES ${_vantrel_deb_dir}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
endfunction()

# --- libvantrel0 (runtime) -------------------------------------------------------
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantrel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A summary line of its own, then the extended description (lines under 80
# characters).
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "host library for the 0x2E3C USB RFID reader\nThe shared library: finds the reader on the bus, keeps it open and\nreconnects, exchanges command frames and debug bytes, updates its firmware.\nWith the udev rule that gives the user at the seat access to the reader.")
# libusb-1.0-0, libstdc++ and libc from the shared object's own needs; the
# shlibs file for packages built against it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The ldconfig trigger, and maintainer scripts of its own that apply the udev
# rule to an attached reader (in their place CPack would call ldconfig from
# the scripts, which Debian has replaced with the trigger).  The symbols file
# tells which release brought each export (checked by tests/package/abi_test.sh).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_vantrel_deb_dir}/libvantrel0/triggers
    ${_vantrel_deb_dir}/libvantrel0/postinst ${_vantrel_deb_dir}/libvantrel0/postrm
    ${_vantrel_deb_dir}/libvantrel0/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
vantrel_deb_files(runtime ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})

# --- libvantrel-dev (dev) --------------------------------------------------------
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "development files for libvantrel, the 0x2E3C USB RFID reader library\nThe headers vantrel.h and vantrel.hpp (C++17), the libvantrel.so link,\nthe CMake package (find_package(vantrel), target vantrel::vantrel),\nvantrel.pc, the C# declarations in /usr/share/vantrel/csharp, and the\nreference manual in /usr/share/doc/libvantrel-dev/html.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version}), libusb-1.0-0-dev (>= 2:1.0.26)")
vantrel_deb_files(dev ${CPACK_DEBIAN_DEV_PACKAGE_NAME})

# --- vantrel-tools (tools) -------------------------------------------------------
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tool for the 0x2E3C USB RFID reader\nThe vantrel tool: the reader's status, its frames and debug packets, command\nframes and debug bytes to send, firmware updates, the attached readers, capture\nfiles and their summary.  With its manual page, bash completion and the\nWireshark dissector of capture files in /usr/share/vantrel/wireshark.")
# The tool's own needs besides the library (libstdc++, libc); the library by
# name.  dpkg-shlibdeps runs in the component's staging directory and finds the
# library in the runtime component's one, next to it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version})")
# The completion file does nothing without bash-completion's loader.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS bash-completion)
# Capture files are read by Wireshark or tshark with the dissector.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
vantrel_deb_files(tools ${CPACK_DEBIAN_TOOLS_PACKAGE_NAME})

# --- vantrel-emu (emu) -------------------------------------------------------------
# The emulator shares no code with the library: it needs umockdev (its library,
# and the preload it runs the command with), libstdc++ and libc; lrzsz only
# for --rb.
set(CPACK_DEBIAN_EMU_PACKAGE_NAME vantrel-emu)
set(CPACK_DEBIAN_EMU_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMU_DESCRIPTION
    "emulated 0x2E3C USB RFID reader, for developing hosts without one\nvantrel-emu runs a program with an emulated reader attached (umockdev): its\nrunning firmware and its boot loader, for libusb, libvantrel and the tools as\nthey are.  A control channel (vantrel-emu ctl) unplugs and replugs it, makes\nit send frames, and makes its boot loader refuse or cancel an update.")
set(CPACK_DEBIAN_EMU_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_EMU_PACKAGE_DEPENDS umockdev)
set(CPACK_DEBIAN_EMU_PACKAGE_SUGGESTS lrzsz)
vantrel_deb_files(emu ${CPACK_DEBIAN_EMU_PACKAGE_NAME})

# --- python3-vantrel (python) ----------------------------------------------------
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vantrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python binding of libvantrel, the 0x2E3C USB RFID reader library\nThe vantrel module (ctypes, standard library only): the reader as a Python\nobject, frames and debug packets in queues, errors as exceptions, the\nfirmware update with progress and Ctrl-C.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.9), ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version})")
vantrel_deb_files(python ${CPACK_DEBIAN_PYTHON_PACKAGE_NAME})

include(CPack)

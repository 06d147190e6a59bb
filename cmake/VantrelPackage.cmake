# Debian packages with CPack, one per install component:
#   libvantrel0     runtime: libvantrel.so.<version> and its SONAME link
#   libvantrel-dev  dev: vantrel.h, the libvantrel.so link, the CMake package, vantrel.pc
#   vantrel-tools   tools: the vantrel tool and the udev rule
#   python3-vantrel python: the Python binding (Architecture all)
# Built with `cpack -G DEB` in a build directory (scripts/package.sh configures
# one with the prefix /usr).  The packages always install under /usr.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "the vantrel developers")
set(CPACK_PACKAGE_CONTACT "the vantrel developers <vantrel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The install step runs with DESTDIR and the prefix /usr, so that vantrel.pc
# and the CMake package name /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Release packages carry no debug information.
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/vantrel")
set(_vantrel_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantrel${PROJECT_VERSION_MAJOR})
# Each package: the project's description as its summary line, then this.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "The shared library: finds the reader on the bus, keeps it open and reconnects,\nexchanges command frames and debug bytes, updates its firmware.")
# libusb-1.0-0, libstdc++ and libc from the shared object's own needs.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Development files: the header vantrel.h, the libvantrel.so link, the CMake\npackage (find_package(vantrel), target vantrel::vantrel) and vantrel.pc.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version}), libusb-1.0-0-dev (>= 2:1.0.26)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "The vantrel command-line tool (status, send, monitor, debug, flash) and the\nudev rule that gives the user at the seat access to the reader.")
# The tool's own needs besides the library (libstdc++, libc); the library by
# name.  dpkg-shlibdeps runs in the component's staging directory and finds the
# library in the runtime component's one, next to it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version})")

# python3-vantrel carries its copyright and a Debian changelog in
# /usr/share/doc/python3-vantrel, made here from LICENSE and the version.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vantrel)
set(_vantrel_py_doc ${PROJECT_BINARY_DIR}/deb-python3-vantrel)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _vantrel_license)
set(_vantrel_copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: vantrel\n\nFiles: *\nCopyright: 2026 the vantrel developers\nLicense: Expat\n")
foreach(_line IN LISTS _vantrel_license)
    if(_line STREQUAL "")
        string(APPEND _vantrel_copyright " .\n")
    else()
        string(APPEND _vantrel_copyright " ${_line}\n")
    endif()
endforeach()
file(WRITE ${_vantrel_py_doc}/copyright "${_vantrel_copyright}")
file(WRITE ${_vantrel_py_doc}/changelog.Debian
    "vantrel (${_vantrel_deb_version}) unstable; urgency=medium\n\n"
    "  * The Python binding of the library.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  Thu, 24 Dec 2026 12:00:00 +0000\n")
execute_process(COMMAND gzip -9nc INPUT_FILE ${_vantrel_py_doc}/changelog.Debian
    OUTPUT_FILE ${_vantrel_py_doc}/changelog.Debian.gz)
install(FILES ${_vantrel_py_doc}/copyright ${_vantrel_py_doc}/changelog.Debian.gz
    DESTINATION share/doc/${CPACK_DEBIAN_PYTHON_PACKAGE_NAME} COMPONENT python EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "The Python binding (ctypes, standard library only): the reader as a Python\nobject, frames and debug packets in queues, errors as exceptions, the firmware\nupdate with progress and Ctrl-C.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.9), ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_vantrel_deb_version})")

include(CPack)

# Debian packages with CPack, one per install component:
#   libvantrel0     runtime: libvantrel.so.<version> and its SONAME link
#   libvantrel-dev  dev: vantrel.h, the libvantrel.so link, the CMake package, vantrel.pc
#   vantrel-tools   tools: the vantrel tool and the udev rule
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

set(CPACK_COMPONENTS_ALL runtime dev tools)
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

include(CPack)

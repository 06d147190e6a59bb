# vantrel_use_fake_usb(<target>): compiles the receive path, the boot-mode
# reply channel and the frame decoder from src/ into <target>, over the fake
# bus of this folder; the real libusb is not linked, only its header is used.
include_guard(GLOBAL)

function(vantrel_use_fake_usb target)
    set(fake ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_sources(${target} PRIVATE
        ${PROJECT_SOURCE_DIR}/src/wcid/wcid_rx.cpp
        ${PROJECT_SOURCE_DIR}/src/wcid/wcid_boot_io.cpp
        ${PROJECT_SOURCE_DIR}/src/wcid/wcid_capture_usb.cpp
        ${PROJECT_SOURCE_DIR}/src/capture/capture.cpp
        ${PROJECT_SOURCE_DIR}/src/capture/capture_format.cpp
        ${PROJECT_SOURCE_DIR}/src/frame/frame.cpp
        ${fake}/fake_usb.cpp)
    target_include_directories(${target} PRIVATE
        ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${fake}
        $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

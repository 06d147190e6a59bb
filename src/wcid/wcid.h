// The USB link's internal interface: the connection manager, the receive
// path, the bulk writers and the boot-mode reply channel.  Only this module
// touches libusb.
#ifndef VANTREL_WCID_H
#define VANTREL_WCID_H

#include <cstdint>

#include <libusb.h>

#include "vantrel.h"

constexpr uint16_t WCID_VID = 0x2E3C;
constexpr uint16_t WCID_PID_BOOT = 0x2330;
constexpr uint16_t WCID_PID_RUN1 = 0x2331;
constexpr uint16_t WCID_PID_RUN2 = 0x2332;
constexpr int WCID_INTERFACE = 0;

constexpr unsigned char WCID_EP_DATA_OUT = 0x01;
constexpr unsigned char WCID_EP_DATA_IN = 0x81;
constexpr unsigned char WCID_EP_DEBUG_OUT = 0x02;
constexpr unsigned char WCID_EP_DEBUG_IN = 0x82;
constexpr int WCID_PACKET_SIZE = 64;

constexpr int WCID_RX_TRANSFERS = 100;  // per IN endpoint
constexpr int WCID_RX_BUF_SIZE = 65536; // one reassembled data-channel message
constexpr int WCID_BOOT_REPLY_SIZE = 64;

// One diagnostic line on standard output (printf format), flushed at once.
void wcid_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- connection manager (wcid_manager.cpp) ---
void wcid_usb_init();
void wcid_usb_exit();
int32_t wcid_device_open();
int32_t wcid_device_check();
void wcid_device_close();
// The open device handle, or null.  Writers read it under the write lock.
libusb_device_handle *wcid_handle();
wcid_frame_cb wcid_frame_callback();
wcid_debug_cb wcid_debug_callback();

// True on a thread that is running one of the host's callbacks right now.
bool wcid_in_host_callback();

// --- receive path (wcid_rx.cpp) ---
int32_t wcid_rx_start_data();
int32_t wcid_rx_start_debug();
// Cancels every receive transfer still pending, handles events until all
// have completed, and frees them with their buffers.
void wcid_rx_stop();
// Forgets any partial message and any untaken boot reply; called when a
// new connection begins.
void wcid_rx_reset();

// --- bulk writers (wcid_write.cpp) ---
// Held by every writer for a whole call, and by the manager around closing.
void wcid_write_lock();
void wcid_write_unlock();

// --- boot-mode reply channel (wcid_boot_io.cpp) ---
// Boot reply buffer: the latest data-channel message while the boot loader
// is connected, stored by the receive path (at most 64 bytes).
void wcid_boot_reply_store(const uint8_t *bytes, int32_t count);
// Forgets an untaken reply.
void wcid_boot_reply_clear();
uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count);
int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t timeout_ms);
int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms);

#endif

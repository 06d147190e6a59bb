// Bulk writers and command sending.
//
// Every write is a run of synchronous bulk transfers of at most 512 bytes,
// each with a 30 ms timeout and followed by a 10 ms pause, under one write
// lock, so that each call's chunks stay together on the bus.  The pause after
// a write's last chunk is taken by the next write, before its first transfer,
// and only for what is left of it: the bus sees the same spacing, and a call
// returns as soon as its last chunk is on the bus.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "frame/frame.h"
#include "wcid.h"

namespace
{

constexpr uint16_t wcid_chunk_size = 512;
constexpr unsigned int wcid_chunk_timeout_ms = 30;
constexpr auto wcid_chunk_pause = std::chrono::milliseconds(10);
constexpr uint32_t frame_max_payload = 0xFFFF - FRAME_OVERHEAD;

std::mutex write_mutex;
// Set while the manager waits for the write lock to change the handle (open,
// close): writers that come meanwhile act as if no reader were attached.  A
// host that writes in a loop from several threads would otherwise keep the
// lock from the manager, and a close (and a stop) could wait for ever.
std::atomic<bool> handle_changing{false};
// When the pause after the latest chunk ends; written and read under the
// write lock.
std::chrono::steady_clock::time_point pause_end;

// The handle to write to, for a writer that holds the lock; null when there
// is none or when the manager is about to change it.
libusb_device_handle *writable_handle()
{
    return handle_changing ? nullptr : wcid_handle();
}

// Waits for what is left of the pause after the latest chunk.
void finish_pause()
{
    std::this_thread::sleep_until(pause_end);
}

// A stalled OUT endpoint accepts nothing until the host clears its halt: the
// write that met the stall has failed, the next one must go through.
void clear_stall(libusb_device_handle *handle, unsigned char endpoint, int rc)
{
    if (rc == LIBUSB_ERROR_PIPE)
        libusb_clear_halt(handle, endpoint);
}

// Writes `length` bytes to `endpoint` in chunks; the caller holds the write
// lock and has checked the handle.  Returns the bytes never handed to a
// transfer.
uint16_t write_chunks(libusb_device_handle *handle, unsigned char endpoint, const uint8_t *data,
                      uint16_t length)
{
    const uint8_t *pointer = data;
    uint16_t remaining = length;
    uint16_t chunk = 0;
    int32_t nActualBytes = 0;
    if (remaining != 0)
        finish_pause();
    while (chunk == nActualBytes && remaining != 0) {
        pointer += chunk;
        chunk = remaining < wcid_chunk_size ? remaining : wcid_chunk_size;
        remaining -= chunk;
        int rc = libusb_bulk_transfer(handle, endpoint, const_cast<uint8_t *>(pointer), chunk,
                                      &nActualBytes, wcid_chunk_timeout_ms);
        if (rc < 0) {
            clear_stall(handle, endpoint, rc);
            break;
        }
        pause_end = std::chrono::steady_clock::now() + wcid_chunk_pause;
        if (chunk == nActualBytes && remaining != 0)
            finish_pause(); // between the chunks of one write
    }
    return remaining;
}

} // namespace

void wcid_write_lock()
{
    handle_changing = true;
    write_mutex.lock();
}

void wcid_write_unlock()
{
    handle_changing = false;
    write_mutex.unlock();
}

extern "C" {

VANTREL_API int32_t wcid_data_write(const uint8_t *data, uint16_t length, uint8_t end_flag)
{
    // Inside a callback this thread handles events (and may hold the lock):
    // a synchronous transfer here could never complete.
    if (wcid_in_host_callback() || wcid_forked_child() || (length != 0 && !data) || handle_changing)
        return -1;
    std::lock_guard<std::mutex> lock(write_mutex);
    libusb_device_handle *handle = writable_handle();
    if (!handle)
        return -1;
    write_chunks(handle, WCID_EP_DATA_OUT, data, length);
    if (end_flag && length % WCID_PACKET_SIZE == 0) {
        finish_pause();
        int32_t nActualBytes = 0;
        int rc = libusb_bulk_transfer(handle, WCID_EP_DATA_OUT, nullptr, 0, &nActualBytes,
                                      wcid_chunk_timeout_ms);
        clear_stall(handle, WCID_EP_DATA_OUT, rc);
    }
    return length;
}

VANTREL_API int32_t wcid_debug_write(const uint8_t *data, uint16_t length)
{
    if (wcid_in_host_callback() || wcid_forked_child() || (length != 0 && !data) || handle_changing)
        return length;
    std::lock_guard<std::mutex> lock(write_mutex);
    libusb_device_handle *handle = writable_handle();
    if (!handle)
        return length;
    return write_chunks(handle, WCID_EP_DEBUG_OUT, data, length);
}

VANTREL_API int32_t device_cmd_send(uint8_t command, const uint8_t *data, uint32_t length)
{
    // The length field and the write are 16 bits wide: a longer payload
    // can't be described by a frame.
    if (length > frame_max_payload || (length != 0 && !data))
        return -1;
    auto *frame = static_cast<uint8_t *>(std::malloc(length + FRAME_OVERHEAD));
    if (!frame)
        return -1;
    frame_encode(command, data, length, frame);
    int32_t rc = wcid_data_write(frame, static_cast<uint16_t>(length + FRAME_OVERHEAD), 1);
    std::free(frame);
    return rc;
}

} // extern "C"

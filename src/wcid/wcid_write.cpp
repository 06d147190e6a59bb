// Bulk writers and command sending.
//
// Every write is a run of synchronous bulk transfers of at most 512 bytes,
// each with a 30 ms timeout and followed by a 10 ms pause, under one write
// lock, so that each call's chunks stay together on the bus.  The pause after
// a write's last chunk is taken by the next write, before its first transfer,
// and only for what is left of it: the bus sees the same spacing, and a call
// returns as soon as its last chunk is on the bus.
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
// When the pause after the latest chunk ends; written and read under the
// write lock.
std::chrono::steady_clock::time_point pause_end;

// Who is writing: the host, or the firmware update of a session.
struct writer {
    bool update;
    uint32_t session;
};

// Whether `w` may write now.  Only while a reader is open and no stop has
// begun; the host not while an update owns the data channel, the update
// only in its own session.  Asked before the lock is taken, again once it is
// held, and before every chunk, so that a close that begins meanwhile stops
// the write after its current chunk.
bool may_write(const writer &w, bool data_channel)
{
    const wcid_link s = wcid_link_now();
    if (s.phase != WCID_OPEN || s.stopping)
        return false;
    if (w.update)
        return s.update && s.session == w.session;
    return !(data_channel && s.update);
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
uint16_t write_chunks(const writer &w, libusb_device_handle *handle, unsigned char endpoint,
                      const uint8_t *data, uint16_t length)
{
    const bool data_channel = endpoint == WCID_EP_DATA_OUT;
    const uint8_t *pointer = data;
    uint16_t remaining = length;
    uint16_t chunk = 0;
    int32_t nActualBytes = 0;
    if (remaining != 0)
        finish_pause();
    while (chunk == nActualBytes && remaining != 0) {
        if (!may_write(w, data_channel))
            break; // a close began: the rest stays unsent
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

// The data-channel write of `w`; -1 when nothing could be sent.
int32_t data_write(const writer &w, const uint8_t *data, uint16_t length, uint8_t end_flag)
{
    if ((length != 0 && !data) || !may_write(w, true))
        return -1;
    std::lock_guard<std::mutex> lock(write_mutex);
    libusb_device_handle *handle = wcid_handle();
    if (!handle || !may_write(w, true))
        return -1;
    write_chunks(w, handle, WCID_EP_DATA_OUT, data, length);
    if (end_flag && length % WCID_PACKET_SIZE == 0 && may_write(w, true)) {
        finish_pause();
        int32_t nActualBytes = 0;
        int rc = libusb_bulk_transfer(handle, WCID_EP_DATA_OUT, nullptr, 0, &nActualBytes,
                                      wcid_chunk_timeout_ms);
        clear_stall(handle, WCID_EP_DATA_OUT, rc);
    }
    return length;
}

int32_t cmd_send(const writer &w, uint8_t command, const uint8_t *data, uint32_t length)
{
    // The length field and the write are 16 bits wide: a longer payload
    // can't be described by a frame.
    if (length > frame_max_payload || (length != 0 && !data))
        return -1;
    auto *frame = static_cast<uint8_t *>(std::malloc(length + FRAME_OVERHEAD));
    if (!frame)
        return -1;
    frame_encode(command, data, length, frame);
    int32_t rc = data_write(w, frame, static_cast<uint16_t>(length + FRAME_OVERHEAD), 1);
    std::free(frame);
    return rc;
}

} // namespace

void wcid_write_lock()
{
    write_mutex.lock();
}

void wcid_write_unlock()
{
    write_mutex.unlock();
}

int32_t wcid_update_write(const uint8_t *data, uint16_t length, uint8_t end_flag, uint32_t session)
{
    return data_write(writer{true, session}, data, length, end_flag);
}

int32_t wcid_update_cmd_send(uint8_t command, uint32_t session)
{
    return cmd_send(writer{true, session}, command, nullptr, 0);
}

extern "C" {

VANTREL_API int32_t wcid_data_write(const uint8_t *data, uint16_t length, uint8_t end_flag)
{
    return data_write(writer{false, 0}, data, length, end_flag);
}

VANTREL_API int32_t wcid_debug_write(const uint8_t *data, uint16_t length)
{
    const writer host{false, 0};
    if ((length != 0 && !data) || !may_write(host, false))
        return length;
    std::lock_guard<std::mutex> lock(write_mutex);
    libusb_device_handle *handle = wcid_handle();
    if (!handle || !may_write(host, false))
        return length;
    return write_chunks(host, handle, WCID_EP_DEBUG_OUT, data, length);
}

VANTREL_API int32_t device_cmd_send(uint8_t command, const uint8_t *data, uint32_t length)
{
    return cmd_send(writer{false, 0}, command, data, length);
}

} // extern "C"

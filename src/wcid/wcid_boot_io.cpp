// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "capture/capture.h"
#include "wcid.h"
#include "ymodem/ymodem.h"

namespace
{
// A store (from a USB completion handler), a clear and a take each hold the
// lock for one copy of at most 64 bytes: a reply is never read while half
// written, and one stored while a take runs is there for the next take.
std::mutex boot_reply_mutex;
uint8_t boot_reply[WCID_BOOT_REPLY_SIZE];
uint8_t boot_reply_len = 0;

// The session of the update that uses the hooks; 0 outside an update.
std::atomic<uint32_t> boot_session{0};

// Wakes a receive hook that waits for a reply.  Never destroyed: a process
// forked while an update waited, or one that exits during an update, must
// not wait in its destructor for a waiter that is not there.
// Made when the library loads: see wcid_state.cpp.
std::condition_variable *const the_boot_cv = new std::condition_variable;

std::condition_variable &boot_reply_arrived()
{
    return *the_boot_cv;
}

// The caller holds boot_reply_mutex.
uint8_t take_locked(uint8_t *out, uint8_t count, uint8_t capacity)
{
    if (boot_reply_len < count)
        return 0;
    uint8_t n = std::max(count, std::min(boot_reply_len, capacity));
    std::memcpy(out, boot_reply, n);
    boot_reply_len = 0;
    return n;
}

bool all_can(const uint8_t *bytes, int32_t count)
{
    return count > 0 && std::all_of(bytes, bytes + count, [](uint8_t b) { return b == YM_CAN; });
}

// True when the hooks must give up at once: a stop has begun, no manager
// runs, the update's session is over, or the host cancelled the update.
bool aborted()
{
    const wcid_link s = wcid_link_now();
    const uint32_t session = boot_session;
    return s.stopping || !s.running() || (session != 0 && session != s.session) ||
           s.update == WCID_UPDATE_CANCELLING;
}
} // namespace

void wcid_boot_reply_store(const uint8_t *bytes, int32_t count)
{
    if (count < 0 || count > WCID_BOOT_REPLY_SIZE)
        return; // no reply of the boot loader is that long: keep the last one
    {
        std::lock_guard<std::mutex> lock(boot_reply_mutex);
        // A cancel is CAN CAN; a boot loader may send it as two messages, and
        // the second must not replace the first: CANs that come while only
        // CANs wait are kept behind them.
        uint8_t at = 0;
        if (all_can(boot_reply, boot_reply_len) && all_can(bytes, count))
            at = boot_reply_len;
        const auto n = static_cast<uint8_t>(std::min<int32_t>(count, WCID_BOOT_REPLY_SIZE - at));
        if (n > 0)
            std::memcpy(boot_reply + at, bytes, n);
        boot_reply_len = static_cast<uint8_t>(at + n);
    }
    boot_reply_arrived().notify_all();
}

void wcid_boot_reply_clear()
{
    std::lock_guard<std::mutex> lock(boot_reply_mutex);
    boot_reply_len = 0;
}

uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count, uint8_t capacity)
{
    std::lock_guard<std::mutex> lock(boot_reply_mutex);
    return take_locked(out, count, capacity);
}

void wcid_boot_wake()
{
    // Taken so that a read between its look at the state and its wait does
    // not miss the wake-up.
    {
        std::lock_guard<std::mutex> lock(boot_reply_mutex);
    }
    boot_reply_arrived().notify_all();
}

void wcid_boot_begin(uint32_t session)
{
    boot_session = session;
}

void wcid_boot_end()
{
    boot_session = 0;
}

int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t /*timeout_ms*/)
{
    if (aborted())
        return YM_IO_ABORT;
    capture_record_update_block(bytes, count);
    if (wcid_update_write(bytes, static_cast<uint16_t>(count), 0, boot_session) < 0)
        return aborted() ? YM_IO_ABORT : -1;
    return count;
}

int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
{
    if (count <= 0 || count > WCID_BOOT_REPLY_SIZE)
        return -1;
    capacity = std::min(std::max(capacity, count), WCID_BOOT_REPLY_SIZE);
    // The receive path wakes the wait when a reply arrives, a stop when it
    // begins.  It lasts as long as the boot loader's waits always have: one
    // look per millisecond of the timeout, and one more.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0) + 1);
    std::unique_lock<std::mutex> lock(boot_reply_mutex);
    uint8_t n = 0;
    bool abort = false;
    boot_reply_arrived().wait_until(lock, deadline, [&] {
        abort = aborted();
        if (abort)
            return true;
        n = take_locked(buffer, static_cast<uint8_t>(count), static_cast<uint8_t>(capacity));
        return n > 0;
    });
    if (abort)
        return YM_IO_ABORT;
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_REPLY, n > 0 ? n : -1, 0, buffer, n);
    return n > 0 ? n : -1;
}

void wcid_boot_fork_lock()
{
    boot_reply_mutex.lock();
}

void wcid_boot_fork_unlock()
{
    boot_reply_mutex.unlock();
}

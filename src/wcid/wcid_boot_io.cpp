// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "capture/capture.h"
#include "wcid.h"
#include "ymodem/ymodem.h"

namespace
{
// A store (from a USB completion handler), a clear and a take each hold the
// connection's boot reply lock for one copy of at most 64 bytes: a reply is
// never read while half written, and one stored while a take runs is there
// for the next take.
uint8_t take_locked(wcid_connection &c, uint8_t *out, uint8_t count, uint8_t capacity)
    REQUIRES(c.boot_reply_lock)
{
    if (c.boot_reply_len < count)
        return 0;
    uint8_t n = std::max(count, std::min(c.boot_reply_len, capacity));
    std::memcpy(out, c.boot_reply, n);
    c.boot_reply_len = 0;
    return n;
}

bool all_can(const uint8_t *bytes, int32_t count)
{
    return count > 0 && std::all_of(bytes, bytes + count, [](uint8_t b) { return b == YM_CAN; });
}

// True when the hooks of `u` must give up at once: a stop has begun, no
// manager runs, the channel is no longer the update's (its session is over),
// or the host cancelled it before the closing header went out.
bool aborted(wcid_fw_update &u)
{
    const wcid_link s = wcid_link_now();
    if (s.stopping || !s.running() || s.session != u.session)
        return true;
    if (s.update == WCID_UPDATE_CANCELLING)
        u.cancelled = true;
    return u.cancelled && !u.closing;
}
} // namespace

void wcid_boot_reply_store(wcid_connection &c, const uint8_t *bytes, int32_t count)
{
    if (count < 0 || count > WCID_BOOT_REPLY_SIZE)
        return; // no reply of the boot loader is that long: keep the last one
    {
        vantrel_guard lock(c.boot_reply_lock);
        // A cancel is CAN CAN; a boot loader may send it as two messages, and
        // the second must not replace the first: CANs that come while only
        // CANs wait are kept behind them.
        uint8_t at = 0;
        if (all_can(c.boot_reply, c.boot_reply_len) && all_can(bytes, count))
            at = c.boot_reply_len;
        const auto n = static_cast<uint8_t>(std::min<int32_t>(count, WCID_BOOT_REPLY_SIZE - at));
        if (n > 0)
            std::memcpy(c.boot_reply + at, bytes, n);
        c.boot_reply_len = static_cast<uint8_t>(at + n);
    }
    c.boot_reply_arrived.notify_all();
}

void wcid_boot_reply_clear(wcid_connection &c)
{
    vantrel_guard lock(c.boot_reply_lock);
    c.boot_reply_len = 0;
}

uint8_t wcid_boot_reply_take(wcid_connection &c, uint8_t *out, uint8_t count, uint8_t capacity)
{
    vantrel_guard lock(c.boot_reply_lock);
    return take_locked(c, out, count, capacity);
}

void wcid_boot_reply_closed(wcid_connection &c)
{
    {
        vantrel_guard lock(c.boot_reply_lock);
        c.closed = true;
    }
    c.boot_reply_arrived.notify_all();
}

void wcid_boot_wake()
{
    // Taken so that a read between its look at the state and its wait does
    // not miss the wake-up.
    if (std::shared_ptr<wcid_connection> c = wcid_connection_now()) {
        {
            vantrel_guard lock(c->boot_reply_lock);
        }
        c->boot_reply_arrived.notify_all();
    }
}

namespace
{
// The boot loader's reply, or none in time (-1), as the update met it.
int32_t replied(const uint8_t *buffer, int32_t n)
{
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_REPLY, n, 0, buffer,
                         n > 0 ? static_cast<uint32_t>(n) : 0);
    return n;
}
} // namespace

int32_t wcid_boot_write(void *user, const uint8_t *bytes, int32_t count, int32_t /*timeout_ms*/)
{
    wcid_fw_update &u = *static_cast<wcid_fw_update *>(user);
    if (aborted(u))
        return YM_IO_ABORT;
    capture_record_update_block(bytes, count);
    if (wcid_update_write(bytes, static_cast<uint16_t>(count), 0, u.session) < 0)
        return aborted(u) ? YM_IO_ABORT : -1;
    if (u.ym.state == YM_STATE_CLOSE)
        u.closing = true;
    return count;
}

int32_t wcid_boot_read(void *user, uint8_t *buffer, int32_t count, int32_t timeout_ms,
                       int32_t capacity)
{
    wcid_fw_update &u = *static_cast<wcid_fw_update *>(user);
    if (count <= 0 || count > WCID_BOOT_REPLY_SIZE)
        return -1;
    capacity = std::min(std::max(capacity, count), WCID_BOOT_REPLY_SIZE);
    // The receive path wakes the wait when a reply arrives, a stop or a
    // cancel when it begins.  It lasts as long as the boot loader's waits
    // always have: one look per millisecond of the timeout, and one more.
    // The boot loader may come and go meanwhile (the reader restarts into
    // it): the wait goes on with each new connection.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0) + 1);
    for (;;) {
        const std::shared_ptr<wcid_connection> c = wcid_connection_now();
        if (c && c->pid == WCID_PID_BOOT) {
            vantrel_guard lock(c->boot_reply_lock);
            uint8_t n = 0;
            bool abort = false;
            c->boot_reply_arrived.wait_until(
                lock.std(), deadline, [&]() REQUIRES(c->boot_reply_lock) {
                    n = take_locked(*c, buffer, static_cast<uint8_t>(count),
                                    static_cast<uint8_t>(capacity));
                    if (n > 0)
                        return true;
                    abort = aborted(u);
                    return abort || c->closed;
                });
            if (n > 0)
                return replied(buffer, n);
            if (abort)
                return YM_IO_ABORT;
            if (!c->closed)
                return replied(buffer, -1); // the wait ran out
        } else {
            if (aborted(u))
                return YM_IO_ABORT;
            if (std::chrono::steady_clock::now() >= deadline)
                return replied(buffer, -1);
            // No boot loader open: look again once one is, or soon.
            wcid_link_wait(
                [](const wcid_link &l) { return l.phase == WCID_OPEN && l.pid == WCID_PID_BOOT; },
                std::chrono::milliseconds(5));
        }
    }
}

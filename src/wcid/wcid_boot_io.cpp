// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "wcid.h"

namespace
{
// A store (from a USB completion handler), a clear and a take each hold the
// lock for one copy of at most 64 bytes: a reply is never read while half
// written, and one stored while a take runs is there for the next take.
std::mutex boot_reply_mutex;
uint8_t boot_reply[WCID_BOOT_REPLY_SIZE];
uint8_t boot_reply_len = 0;
} // namespace

void wcid_boot_reply_store(const uint8_t *bytes, int32_t count)
{
    if (count < 0 || count > WCID_BOOT_REPLY_SIZE)
        return; // no reply of the boot loader is that long: keep the last one
    std::lock_guard<std::mutex> lock(boot_reply_mutex);
    if (count > 0)
        std::memcpy(boot_reply, bytes, static_cast<size_t>(count));
    boot_reply_len = static_cast<uint8_t>(count);
}

void wcid_boot_reply_clear()
{
    std::lock_guard<std::mutex> lock(boot_reply_mutex);
    boot_reply_len = 0;
}

uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count, uint8_t capacity)
{
    std::lock_guard<std::mutex> lock(boot_reply_mutex);
    if (boot_reply_len < count)
        return 0;
    uint8_t n = std::max(count, std::min(boot_reply_len, capacity));
    std::memcpy(out, boot_reply, n);
    boot_reply_len = 0;
    return n;
}

int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t /*timeout_ms*/)
{
    if (wcid_data_write(bytes, static_cast<uint16_t>(count), 0) < 0)
        return -1;
    return count;
}

int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
{
    if (count <= 0 || count > WCID_BOOT_REPLY_SIZE)
        return -1;
    capacity = std::min(std::max(capacity, count), WCID_BOOT_REPLY_SIZE);
    for (int32_t tries = timeout_ms;; tries--) {
        uint8_t n = wcid_boot_reply_take(buffer, static_cast<uint8_t>(count),
                                         static_cast<uint8_t>(capacity));
        if (n > 0)
            return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (tries <= 0)
            return -1;
    }
}

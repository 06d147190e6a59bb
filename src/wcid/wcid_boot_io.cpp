// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "wcid.h"

namespace
{
std::atomic<uint8_t> boot_reply[WCID_BOOT_REPLY_SIZE];
std::atomic<uint8_t> boot_reply_len{0};
} // namespace

void wcid_boot_reply_store(const uint8_t *bytes, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        boot_reply[i].store(bytes[i], std::memory_order_relaxed);
    boot_reply_len.store(static_cast<uint8_t>(count), std::memory_order_release);
}

void wcid_boot_reply_clear()
{
    boot_reply_len.store(0, std::memory_order_release);
}

uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count, uint8_t capacity)
{
    uint8_t length = boot_reply_len.load(std::memory_order_acquire);
    if (length < count)
        return 0;
    uint8_t n = std::max(count, std::min(length, capacity));
    for (uint8_t i = 0; i < n; i++)
        out[i] = boot_reply[i].load(std::memory_order_relaxed);
    boot_reply_len.store(0, std::memory_order_release);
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

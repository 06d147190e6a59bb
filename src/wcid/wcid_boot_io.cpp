// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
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

uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count)
{
    if (boot_reply_len.load(std::memory_order_acquire) < count)
        return 0;
    for (uint8_t i = 0; i < count; i++)
        out[i] = boot_reply[i].load(std::memory_order_relaxed);
    boot_reply_len.store(0, std::memory_order_release);
    return count;
}

int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t /*timeout_ms*/)
{
    if (wcid_data_write(bytes, static_cast<uint16_t>(count), 0) < 0)
        return -1;
    return count;
}

int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms)
{
    if (count <= 0 || count > WCID_BOOT_REPLY_SIZE)
        return -1;
    for (int32_t tries = timeout_ms;; tries--) {
        if (wcid_boot_reply_take(buffer, static_cast<uint8_t>(count)) == count)
            return count;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (tries <= 0)
            return -1;
    }
}

// Boot-mode reply channel: the YMODEM sender's two hooks over the link.
// Blocks go out on the data channel without a zero-length packet; replies
// are the boot loader's latest data-channel message, kept by the receive
// path while the boot identity is connected.
#include <chrono>
#include <thread>

#include "wcid.h"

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

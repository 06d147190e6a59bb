// Firmware update: bring the reader into its boot loader, then send the
// image by YMODEM over the boot-mode reply channel.
#include <atomic>

#include "frame/frame.h"
#include "wcid/wcid.h"
#include "ymodem/ymodem.h"

namespace
{
// The transfer's block buffer and reply bytes are module state: one update
// at a time.
std::atomic<bool> update_running{false};

struct update_claim {
    bool owned = !update_running.exchange(true);
    ~update_claim()
    {
        if (owned)
            update_running = false;
    }
};
} // namespace

extern "C" {

VANTREL_API int32_t fw_update_send(const char *file_name, const uint8_t *image, int32_t size)
{
    // Every refusal comes before anything is sent: a running reader must
    // not be sent into its boot loader for a transfer that cannot start.
    // A forked child has no reader of its own: the parent's is not to be
    // touched from here.
    if (size <= 0 || !ym_file_sendable(image, static_cast<uint32_t>(size), file_name) ||
        wcid_in_host_callback() || wcid_forked_child())
        return -1;
    update_claim claim;
    if (!claim.owned)
        return -1; // another thread is updating
    if (wcid_device_connect_state() != WCID_PID_BOOT) {
        // The running firmware restarts into its boot loader; the manager
        // reconnects to it while the sender waits for its first 'C'.
        device_cmd_send(FRAME_CMD_BOOT, nullptr, 0);
    }
    bool complete = false;
    int32_t n = ym_send_file(image, static_cast<uint32_t>(size), file_name, &complete);
    return n == size && complete ? 0 : -1;
}

VANTREL_API int32_t fw_update_progress_set(fw_progress_cb cb)
{
    ym_set_progress(cb);
    return 0;
}

} // extern "C"

// Firmware update: bring the reader into its boot loader, then send the
// image by YMODEM over the boot-mode reply channel.  While it runs, the
// update owns the data channel: the host's own writes there are refused.
#include "frame/frame.h"
#include "wcid/wcid.h"
#include "ymodem/ymodem.h"

extern "C" {

VANTREL_API int32_t fw_update_send(const char *file_name, const uint8_t *image, int32_t size)
{
    // Every refusal comes before anything is sent: a running reader must
    // not be sent into its boot loader for a transfer that cannot start.
    // The update blocks for seconds: not on the thread that delivers frames.
    if (size <= 0 || !ym_file_sendable(image, static_cast<uint32_t>(size), file_name) ||
        wcid_on_delivery_thread())
        return -1;
    // Refused without a manager (never started, stopped, stopping, or in a
    // forked child) and while another update runs.
    wcid_link link;
    if (!wcid_link_change(WCID_EV_UPDATE_BEGIN, 0, 0, &link))
        return -1;
    const uint32_t session = link.session;
    wcid_boot_begin(session);
    if (link.connect_state() != WCID_PID_BOOT) {
        // The running firmware restarts into its boot loader; the manager
        // reconnects to it while the sender waits for its first 'C'.
        wcid_update_cmd_send(FRAME_CMD_BOOT, session);
    }
    bool complete = false;
    int32_t n = ym_send_file(image, static_cast<uint32_t>(size), file_name, &complete);
    wcid_boot_end();
    wcid_link_change(WCID_EV_UPDATE_END, 0, session);
    return n == size && complete ? 0 : -1;
}

VANTREL_API int32_t fw_update_progress_set(fw_progress_cb cb)
{
    ym_set_progress(cb);
    return 0;
}

} // extern "C"

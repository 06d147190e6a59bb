// Firmware update: bring the reader into its boot loader, then send the
// image by YMODEM over the boot-mode reply channel.  While it runs, the
// update owns the data channel: the host's own writes there are refused.
#include "capture/capture.h"
#include "frame/frame.h"
#include "wcid/wcid.h"
#include "ymodem/ymodem.h"

namespace
{
// The reason for an update that ended as `report` says, with the link as
// it is now.
int32_t reason_of(const ym_report &report)
{
    switch (report.end) {
    case YM_END_DONE:
        return WCID_OK;
    case YM_END_REFUSED:
        return WCID_ERR_ARGUMENT;
    case YM_END_CANCELLED:
        return WCID_ERR_CANCELLED_BY_READER;
    case YM_END_ABORTED:
        return WCID_ERR_CANCELLED;
    case YM_END_NO_RECEIVER:
        return WCID_ERR_NO_BOOT_LOADER;
    case YM_END_RETRIES:
    case YM_END_NO_CLOSE:
        // The boot loader that had begun is no longer there.
        return wcid_link_now().connect_state() == WCID_PID_BOOT ? WCID_ERR_RETRIES : WCID_ERR_GONE;
    }
    return WCID_ERR_IO;
}
} // namespace

extern "C" {

VANTREL_API int32_t fw_update_send(const char *file_name, const uint8_t *image, int32_t size)
{
    // Every refusal comes before anything is sent: a running reader must
    // not be sent into its boot loader for a transfer that cannot start.
    // The update blocks for seconds: not on the thread that delivers frames.
    if (wcid_on_delivery_thread())
        return wcid_fail(WCID_ERR_IN_CALLBACK);
    if (size <= 0 || !ym_file_sendable(image, static_cast<uint32_t>(size), file_name)) {
        const wcid_link s = wcid_link_now();
        // Hooks not installed yet: no manager was ever started.
        return wcid_fail(!ym_io_ready() && size > 0 && image && file_name && wcid_link_refusal(s)
                             ? wcid_link_refusal(s)
                             : WCID_ERR_ARGUMENT);
    }
    // Refused without a manager (never started, stopped, stopping, or in a
    // forked child) and while another update runs.
    wcid_link link;
    if (!wcid_link_change(WCID_EV_UPDATE_BEGIN, 0, &link)) {
        const int32_t r = wcid_link_refusal(link);
        return wcid_fail(
            r == WCID_ERR_FORKED || r == WCID_ERR_NOT_STARTED ? r : WCID_ERR_UPDATE_RUNNING);
    }
    const uint32_t session = link.session;
    wcid_boot_begin(session);
    capture_record_update_begin(file_name, size, link.connect_state() != WCID_PID_BOOT);
    if (link.connect_state() != WCID_PID_BOOT) {
        capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_RESTART, 0, 0);
        // The running firmware restarts into its boot loader; the manager
        // reconnects to it while the sender waits for its first 'C'.
        wcid_open_restarting();
        wcid_update_cmd_send(FRAME_CMD_BOOT, session);
    }
    bool complete = false;
    ym_report report;
    int32_t n = ym_send_file(image, static_cast<uint32_t>(size), file_name, &complete, &report);
    wcid_boot_end();
    if (report.end == YM_END_ABORTED && report.begun &&
        wcid_link_now().update == WCID_UPDATE_CANCELLING) {
        // The host cancelled a transfer under way: CAN CAN tells the boot
        // loader to leave it.
        static const uint8_t cancel[] = {YM_CAN, YM_CAN};
        capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_CAN, 0, 0);
        wcid_update_write(cancel, sizeof cancel, 0, session);
    }
    wcid_open_update_ended();
    wcid_link_change(WCID_EV_UPDATE_END, session);
    const int32_t reason = n == size && complete       ? WCID_OK
                           : report.end == YM_END_DONE ? WCID_ERR_RETRIES
                                                       : reason_of(report);
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_RESULT, reason ? -1 : 0, reason);
    return reason == WCID_OK ? 0 : wcid_fail(reason);
}

VANTREL_API int32_t fw_update_progress_set(fw_progress_cb cb)
{
    if (wcid_link_now().update != WCID_UPDATE_NONE)
        return wcid_fail(WCID_ERR_UPDATE_RUNNING);
    ym_set_progress(cb);
    return 0;
}

VANTREL_API int32_t fw_update_cancel(void)
{
    wcid_link now;
    if (!wcid_link_change(WCID_EV_UPDATE_CANCEL, 0, &now)) {
        // Already cancelled and still ending: an update runs all the same.
        if (now.update == WCID_UPDATE_CANCELLING)
            return 0;
        return wcid_fail(WCID_ERR_ARGUMENT);
    }
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_CANCEL, 0, 0);
    wcid_boot_wake(); // a wait for a reply ends at once
    return 0;
}

} // extern "C"

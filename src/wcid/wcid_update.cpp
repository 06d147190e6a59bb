// Firmware update: bring the reader into its boot loader, then send the
// image by YMODEM over the boot-mode reply channel.  While it runs, the
// update owns the data channel: the host's own writes there are refused.
//
// Everything of one update lives in one wcid_fw_update, owned by the call of
// fw_update_send() that runs it: the YMODEM session (its buffers, counters
// and the progress callback it started with), the init it belongs to, and
// whether the host cancelled it.  An update left behind by a stop (its
// thread still in a slow progress callback, say) finds on its next step that
// the channel is no longer its own, and ends without sending anything.
#include "capture/capture.h"
#include "frame/frame.h"
#include "wcid/wcid.h"
#include "ymodem/ymodem.h"

namespace
{
// The reason for an update that ended as `report` says, with the link as
// it is now.
int32_t reason_of(const wcid_fw_update &u)
{
    switch (u.ym.report.end) {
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
        if (u.cancelled)
            return WCID_ERR_CANCELLED;
        // The boot loader that had begun is no longer there.
        return wcid_link_now().connect_state() == WCID_PID_BOOT ? WCID_ERR_RETRIES : WCID_ERR_GONE;
    }
    return WCID_ERR_IO;
}

// Runs the update `u` owns the channel for; returns the result of
// fw_update_send() with the reason set.
int32_t run_update(wcid_fw_update &u, const wcid_link &begun, const char *file_name,
                   const uint8_t *image, int32_t size)
{
    const bool restart = begun.connect_state() != -1 && begun.connect_state() != WCID_PID_BOOT;
    capture_record_update_begin(file_name, size, restart);
    if (begun.connect_state() != WCID_PID_BOOT)
        wcid_open_restarting(u.session); // the chosen reader's boot loader is to be followed
    if (restart) {
        capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_RESTART, 0, 0);
        // The running firmware restarts into its boot loader; the manager
        // reconnects to it while the sender waits for its first 'C'.  The
        // command is a message of its own: a host write under way finishes
        // first.  When it does not go out, there is no boot loader to wait for.
        if (wcid_update_cmd_send(FRAME_CMD_BOOT, u.session) < 0)
            return wcid_fail(wcid_last_error());
    }
    bool complete = false;
    const int32_t n = ym_send_file(u.ym, image, static_cast<uint32_t>(size), file_name, &complete);
    if (n == size && complete)
        return 0; // whatever cancel came once the closing header was acknowledged
    if (u.ym.report.end == YM_END_ABORTED && u.ym.report.begun && u.cancelled) {
        // The host cancelled a transfer under way: CAN CAN tells the boot
        // loader to leave it.
        static const uint8_t cancel[] = {YM_CAN, YM_CAN};
        capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_CAN, 0, 0);
        wcid_update_write(cancel, sizeof cancel, 0, u.session);
    }
    return wcid_fail(u.ym.report.end == YM_END_DONE ? WCID_ERR_RETRIES : reason_of(u));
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
    if (size <= 0 || !ym_file_sendable(image, static_cast<uint32_t>(size), file_name))
        return wcid_fail(WCID_ERR_ARGUMENT);
    // Refused without a manager (never started, stopped, stopping, or in a
    // forked child) and while another update runs.
    wcid_link link;
    fw_progress_cb progress = nullptr;
    if (!wcid_update_begin(&link, &progress)) {
        const int32_t r = wcid_link_refusal(link);
        return wcid_fail(
            r == WCID_ERR_FORKED || r == WCID_ERR_NOT_STARTED ? r : WCID_ERR_UPDATE_RUNNING);
    }
    wcid_fw_update u;
    u.session = link.session;
    u.ym.send = wcid_boot_write;
    u.ym.recv = wcid_boot_read;
    u.ym.user = &u;
    u.ym.progress = progress;
    const int32_t result = run_update(u, link, file_name, image, size);
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_RESULT, result,
                         result == 0 ? WCID_OK : wcid_last_error());
    wcid_open_update_ended(u.session);
    wcid_link_change(WCID_EV_UPDATE_END, u.session);
    return result;
}

VANTREL_API int32_t fw_update_progress_set(fw_progress_cb cb)
{
    if (!wcid_update_progress_set(cb))
        return wcid_fail(WCID_ERR_UPDATE_RUNNING);
    return 0;
}

VANTREL_API int32_t fw_update_cancel(void)
{
    wcid_link now;
    if (!wcid_link_change(WCID_EV_UPDATE_CANCEL, 0, &now)) {
        // Already cancelled and still ending: an update runs all the same.
        if (now.update == WCID_UPDATE_CANCELLING)
            return 0;
        return wcid_fail(WCID_ERR_NO_UPDATE);
    }
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_CANCEL, 0, 0);
    wcid_boot_wake(); // a wait for a reply ends at once
    return 0;
}

} // extern "C"

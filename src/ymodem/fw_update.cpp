// Firmware update: bring the reader into its boot loader, then send the
// image by YMODEM over the boot-mode reply channel.
#include <cstdio>
#include <cstring>

#include "frame/frame.h"
#include "wcid/wcid.h"
#include "ymodem/ymodem.h"

extern "C" {

VANTREL_API int32_t fw_update_send(const char *file_name, const uint8_t *image, int32_t size)
{
    if (size <= 0 || !image || !file_name || !ym_io_ready() || wcid_in_host_callback())
        return -1;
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

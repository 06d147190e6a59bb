// The capture file's start and stop, exported, and the capture that the
// environment asks for.
#include <atomic>
#include <cstdlib>

#include "capture/capture.h"
#include "log/log.h"
#include "wcid.h"

void wcid_capture_from_env()
{
    // Once per process: a host that starts the manager again keeps the file.
    static std::atomic<bool> read{false};
    if (read.exchange(true))
        return;
    const char *path = std::getenv("VANTREL_CAPTURE");
    if (!path || !*path)
        return;
    if (capture_start(path, capture_max_from(std::getenv("VANTREL_CAPTURE_MAX")),
                      wcid_device_connect_state()) != WCID_OK)
        vantrel_log("wcid capture: can't write %s\n", path);
}

extern "C" {

VANTREL_API int32_t wcid_capture_start(const char *path)
{
    const int32_t r = capture_start(path, capture_max_from(std::getenv("VANTREL_CAPTURE_MAX")),
                                    wcid_device_connect_state());
    return r == WCID_OK ? 0 : wcid_fail(r);
}

VANTREL_API int32_t wcid_capture_stop(void)
{
    return capture_stop() ? 0 : wcid_fail(WCID_ERR_ARGUMENT);
}

} // extern "C"

// Why calls fail: the calling thread's last reason, and a sentence for each.
#include "log/log.h"
#include "wcid.h"

namespace
{
// Each thread has its own copy, so a failure on the manager's thread can't overwrite the reason a
// host thread is about to read. Only wcid_fail() writes it, and a call that succeeds leaves the
// old reason in place: read it right after a call that failed.
thread_local int32_t last_error = WCID_OK;
} // namespace

// Hands `result` back unchanged, so that a failing function records its reason and returns in one
// statement.
int32_t wcid_fail(int32_t reason, int32_t result)
{
    last_error = reason;
    return result;
}

int32_t wcid_reason_of_libusb(int rc)
{
    switch (rc) {
    case LIBUSB_SUCCESS:
        return WCID_OK;
    case LIBUSB_ERROR_ACCESS:
        return WCID_ERR_ACCESS;
    case LIBUSB_ERROR_BUSY:
        return WCID_ERR_BUSY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return WCID_ERR_NO_DRIVER;
#if defined(_WIN32)
    // Windows: no driver libusb can use is bound to the interface.
    case LIBUSB_ERROR_NOT_FOUND:
        return WCID_ERR_NO_DRIVER;
#endif
    case LIBUSB_ERROR_NO_DEVICE:
        // wcid_open_reader() ignores this reason: a device that left during the scan counts as not
        // attached.
        return WCID_ERR_GONE;
    case LIBUSB_ERROR_NO_MEM:
        return WCID_ERR_NO_MEMORY;
    // Timeouts and stalls end here, as does LIBUSB_ERROR_NOT_FOUND on systems other than Windows.
    default:
        return WCID_ERR_IO;
    }
}

// The order of the tests decides which reason wins: a fork hides everything else, and a stop under
// way hides a problem left by an earlier open attempt.
int32_t wcid_link_refusal(const wcid_link &s)
{
    if (s.phase == WCID_FORKED)
        return WCID_ERR_FORKED;
    if (!s.running() || s.stopping)
        return WCID_ERR_NOT_STARTED;
    // The manager records why its last attempt failed. If claiming the interface gives
    // LIBUSB_ERROR_BUSY, the problem is WCID_ERR_BUSY and is returned here; with none recorded,
    // the reader is simply absent.
    if (s.phase != WCID_OPEN)
        return s.problem != WCID_OK ? static_cast<int32_t>(s.problem) : WCID_ERR_NO_READER;
    return WCID_OK;
}

extern "C" {

// Reading does not clear the reason. Call it on the thread whose call failed.
VANTREL_API int32_t wcid_last_error(void)
{
    return last_error;
}

// Returns string literals, never null: the caller must not free them. A new reason needs its own
// case here, or it gets the default sentence.
VANTREL_API const char *wcid_error_text(int32_t reason)
{
    // Each says what is wrong and what the user can do about it.
    switch (reason) {
    case WCID_OK:
        return "no error";
    case WCID_ERR_NOT_STARTED:
        return "the library's manager is not running (call wcid_manage_thread_init first)";
    case WCID_ERR_NO_READER:
        return "no reader is attached (or not the one chosen): plug it in; `vantrel list` shows "
               "the readers attached";
    case WCID_ERR_ACCESS:
#if defined(_WIN32)
        return "a reader is attached but may not be opened: another program may have it open; "
               "close that program, or replug the reader";
#else
        return "a reader is attached but this user may not open it: install the udev rule "
               "70-vantrel.rules, then replug the reader";
#endif
    case WCID_ERR_BUSY:
        return "a reader is attached but another program holds it: close that program, or "
               "choose another reader (`vantrel list`)";
    case WCID_ERR_NO_DRIVER:
        return "a reader is attached but has no usable driver: on Windows, bind WinUSB to it "
               "(driver/vantrel-winusb.inf), then replug it";
    case WCID_ERR_ARGUMENT:
        return "an argument is not valid: see the function's description in vantrel.h";
    case WCID_ERR_IN_CALLBACK:
        return "not allowed from inside a callback of the library: make the call from another "
               "thread";
    case WCID_ERR_FORKED:
        return "the reader belongs to the parent process of this forked child: use it from the "
               "parent";
    case WCID_ERR_UPDATE_RUNNING:
        return "a firmware update is running: wait for it to end, or cancel it";
    case WCID_ERR_NO_BOOT_LOADER:
        return "the reader's boot loader did not answer in time: replug the reader and update "
               "again";
    case WCID_ERR_RETRIES:
        return "the boot loader did not accept the firmware within the retries: check the cable "
               "(plug the reader in directly, not through a hub) and update again";
    case WCID_ERR_CANCELLED_BY_READER:
        return "the reader cancelled the firmware transfer: check that the image is meant for "
               "this reader, then update again";
    case WCID_ERR_CANCELLED:
        // manage_cycle() also reports this reason when a reader closes because the host chose
        // another.
        return "cancelled by the host (a cancel, or a stop of the link)";
    case WCID_ERR_IO:
        return "a transfer to or from the reader failed or timed out: check the cable, or "
               "replug the reader";
    case WCID_ERR_GONE:
        return "the reader went away: plug it in again, the link reconnects by itself";
    case WCID_ERR_NO_MEMORY:
        // Threads are named because wcid_manage_thread_init() gives this reason when it can't
        // start one.
        return "out of memory or of threads: close other programs and try again";
    case WCID_ERR_BOOT_LOADER:
        return "the reader runs its boot loader, which reads no command frames: update its "
               "firmware, or replug the reader to start it";
    case WCID_ERR_CONFIGURATION:
        return "a device that presents as the reader lacks the reader's bulk endpoints on "
               "interface 0 and is not used (check that it is the reader, or replug it)";
    case WCID_ERR_NO_UPDATE:
        return "no firmware update is running: there is nothing to cancel";
    default:
        return "unknown reason (a newer library's? see wcid_error in vantrel.h)";
    }
}

// Returns the reason itself and leaves the thread's last error alone. WCID_OK holds only for the
// moment the state was copied: the reader may leave right after.
VANTREL_API int32_t wcid_link_problem(void)
{
    const int32_t refusal = wcid_link_refusal(wcid_link_now());
    // A forked child has no manager of its own.
    return refusal == WCID_ERR_FORKED ? WCID_ERR_NOT_STARTED : refusal;
}

VANTREL_API int32_t wcid_log_set(wcid_log_cb cb, void *user)
{
    if (!vantrel_log_set(cb, user))
        return wcid_fail(WCID_ERR_IN_CALLBACK);
    return 0;
}

VANTREL_API uint32_t vantrel_version(void)
{
    // Version 1.4.2 would give 0x010402, or 66562. Minor and patch must stay below 256, or they
    // spill into the field above; then versions compare as plain numbers.
    return (VANTREL_VERSION_MAJOR << 16) | (VANTREL_VERSION_MINOR << 8) | VANTREL_VERSION_PATCH;
}

} // extern "C"

// Why a call of the library failed, in the tool's words and as its exit code.
#include "tool.h"

#include "platform.h"
#include "vantrel.h"

namespace tool
{

std::string reason_text(int32_t reason)
{
    std::string text;
    switch (reason) {
    case WCID_ERR_ACCESS:
        text = "a reader is attached but this user may not open it";
        break;
    case WCID_ERR_BUSY: {
        const std::string where = held_readers_text();
        return "a reader is attached but another program holds the reader" +
               (where.empty() ? "" : " " + where) +
               ": close that program, or choose another reader with --device ('vantrel list' "
               "shows them)";
    }
    case WCID_ERR_NO_DRIVER:
        text = "a reader is attached but has no usable driver";
        break;
    default:
        return wcid_error_text(reason);
    }
    const std::string hint = platform::open_hint(reason);
    return hint.empty() ? text : text + "; " + hint;
}

int exit_code_of(int32_t reason)
{
    switch (reason) {
    case WCID_OK:
        return EXIT_OK;
    case WCID_ERR_NO_READER:
    case WCID_ERR_BOOT_LOADER:
        return EXIT_NO_READER;
    case WCID_ERR_ARGUMENT:
        return EXIT_USAGE;
    case WCID_ERR_ACCESS:
        return EXIT_ACCESS;
    case WCID_ERR_BUSY:
        return EXIT_BUSY;
    case WCID_ERR_NO_DRIVER:
    case WCID_ERR_CONFIGURATION:
        return EXIT_NO_DRIVER;
    case WCID_ERR_NO_BOOT_LOADER:
        return EXIT_NO_BOOT;
    case WCID_ERR_CANCELLED:
        return EXIT_CANCELLED;
    case WCID_ERR_NOT_STARTED:
    case WCID_ERR_NO_MEMORY:
    case WCID_ERR_FORKED:
    case WCID_ERR_IN_CALLBACK:
        return EXIT_LIB_ERROR;
    default: // the reader went away, a transfer failed, the boot loader refused
        return EXIT_FAILED;
    }
}

// Meant for a caller that has just found no reader; it never returns WCID_OK, so a message and a
// failing exit code can be built from it.
int32_t no_reader_reason()
{
    const int32_t problem = wcid_link_problem();
    // OK: a reader opened since the caller looked.
    return problem == WCID_OK ? WCID_ERR_NO_READER : problem;
}

std::string no_reader_text(int32_t reason)
{
    switch (reason) {
    case WCID_ERR_NO_READER: {
        if (device_choice().empty())
            return "no reader connected: plug the reader in";
        const int others = other_readers_attached();
        return "no reader connected as --device " + shown(device_choice()) + ": " +
               (others == 0 ? std::string("plug it in ('vantrel list' shows the readers attached)")
                            : std::to_string(others) +
                                  (others == 1 ? " other reader is" : " other readers are") +
                                  " attached, 'vantrel list' shows them");
    }
    case WCID_ERR_IO:
        return std::string("no reader could be opened: ") + wcid_error_text(reason);
    default:
        return reason_text(reason);
    }
}

int no_reader_exit(int32_t reason)
{
    const int code = exit_code_of(reason);
    // Nothing was transferred yet, so the general failure code would mislead: WCID_ERR_IO maps to
    // EXIT_FAILED and becomes EXIT_NO_READER here.
    return code == EXIT_FAILED ? EXIT_NO_READER : code;
}

int report_no_reader(int32_t state, bool run_only)
{
    // A reader is connected in this case, so the link has no problem to report and the state must
    // be tested first.
    if (run_only && state == PID_BOOT) {
        note("the reader is in its boot loader (2e3c:2330) and takes no commands");
        return EXIT_NO_READER;
    }
    const int32_t reason = no_reader_reason();
    note("%s", no_reader_text(reason).c_str());
    return no_reader_exit(reason);
}

int32_t mark_reason()
{
    // Refused before anything is looked at: no data for one byte.
    wcid_data_write(nullptr, 1, 0);
    // Has to follow the refused write directly, since another library call could change the value.
    return wcid_last_error();
}

} // namespace tool

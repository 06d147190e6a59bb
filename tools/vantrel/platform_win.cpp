// The tool's operating-system pieces on Windows.
#ifdef _WIN32

#include "platform.h"

#include <cerrno>
#include <io.h>
#include <mutex>
#include <sys/stat.h>
#include <windows.h>

#include "tool.h"
#include "vantrel.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tool
{
namespace platform
{

void line_buffered(FILE *)
{
    // This C runtime has no line buffering (it takes _IOLBF as full
    // buffering): the tool flushes each line it writes instead.
}

bool file_kind(FILE *file, FileKind *kind)
{
    struct _stat64 st {
    };
    if (_fstat64(_fileno(file), &st) != 0)
        return false;
    kind->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    kind->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    kind->size = kind->regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void safe_library_search()
{
    // The program's folder, System32 and folders added with AddDllDirectory:
    // no DLL planted in the working folder or on PATH is loaded.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

std::string open_hint(int32_t reason)
{
    switch (reason) {
    case WCID_ERR_ACCESS:
        // WinUSB opens a device for one program at a time.
        return "another program may have it open";
    case WCID_ERR_NO_DRIVER:
        return "bind WinUSB to 2e3c:2330, 2e3c:2331 and 2e3c:2332 (see README.md, \"The driver: "
               "WinUSB\")";
    default:
        return "";
    }
}

std::string device_holder(std::uint8_t, std::uint8_t)
{
    return ""; // Windows does not tell which program has a WinUSB device open
}

bool is_terminal(FILE *stream)
{
    const int fd = _fileno(stream);
    if (fd < 0 || !_isatty(fd))
        return false; // _isatty also holds for other character devices (NUL)
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return false;
    // A console that can't erase to the end of the line gets the plain
    // progress lines instead of the bar.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::tm calendar_time(std::time_t secs, bool utc)
{
    std::tm tm{};
    if (utc)
        gmtime_s(&tm, &secs);
    else
        localtime_s(&tm, &secs);
    return tm;
}

// --- stop requests ------------------------------------------------------------
// The system runs the console control handler on a thread it creates for
// the event.  For closing the console, logoff and shutdown it ends the
// process as soon as the handler returns, so there the handler waits until
// the instance is gone (the library stopped), within the few seconds the
// system grants.

namespace
{
std::mutex handler_mutex;
std::function<void()> handler_on_stop;
bool handler_called = false;
HANDLE instance_gone = nullptr; // manual-reset event

BOOL WINAPI on_console_event(DWORD event)
{
    HANDLE gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        if (!handler_on_stop)
            return FALSE; // no instance: the default handling ends the process
        if (!handler_called) {
            handler_called = true;
            handler_on_stop();
        }
        gone = instance_gone;
    }
    switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        WaitForSingleObject(gone, 4000);
        break;
    default:
        break;
    }
    return TRUE;
}
} // namespace

StopRequests::StopRequests(std::function<void()> on_stop)
{
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        if (!instance_gone)
            instance_gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!instance_gone) {
            note("cannot create an event: error %lu", static_cast<unsigned long>(GetLastError()));
            return;
        }
        ResetEvent(instance_gone);
        handler_on_stop = std::move(on_stop);
        handler_called = false;
    }
    ok_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    if (!ok_) {
        note("cannot catch Ctrl-C: error %lu", static_cast<unsigned long>(GetLastError()));
        std::lock_guard<std::mutex> lock(handler_mutex);
        handler_on_stop = nullptr;
    }
}

StopRequests::~StopRequests()
{
    if (!ok_)
        return;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        handler_on_stop = nullptr;
    }
    SetConsoleCtrlHandler(on_console_event, FALSE);
    // The event stays for the process's life: a handler may still wait on it.
    SetEvent(instance_gone);
}

} // namespace platform
} // namespace tool

#endif

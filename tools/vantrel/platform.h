// The few things the tool needs from the operating system, one file for POSIX
// systems (platform_posix.cpp) and one for Windows (platform_win.cpp).
#ifndef VANTREL_TOOL_PLATFORM_H
#define VANTREL_TOOL_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace tool
{
namespace platform
{

// Line buffering for `stream` where the C runtime has it.  The tool flushes
// each line it writes to out() anyway (see output_unlock).
void line_buffered(FILE *stream);

// What a user does about a reader that is attached but could not be opened
// for `reason` (a wcid_error: WCID_ERR_ACCESS, WCID_ERR_NO_DRIVER), as this
// system needs it; empty when there is nothing to say.
std::string open_hint(int32_t reason);

// The programs that have the USB device `bus`/`address` open, other than
// this one: "pid 1234, name" ("; " between several) where the system tells
// (Linux: /proc, for the processes this user may look into); empty when none
// is found.
std::string device_holder(std::uint8_t bus, std::uint8_t address);

// Whether `stream` is a terminal that draws the progress bar: carriage
// return and the escape sequence that erases to the end of the line.  On
// Windows, a console whose virtual terminal processing could be switched on.
bool is_terminal(FILE *stream);

// What is known of an open file before a byte of it is read: whether it is a
// regular file or a directory, and its size.  False (errno set) when the
// system cannot tell.
struct FileKind {
    bool regular = false;
    bool directory = false;
    uint64_t size = 0;
};
bool file_kind(FILE *file, FileKind *kind);

// Makes the DLLs the process loads from now on come from the program's
// folder and the system's, never from the working folder or PATH (Windows);
// nothing elsewhere.
void safe_library_search();

// The broken-down time of `secs`, in UTC or in local time.
std::tm calendar_time(std::time_t secs, bool utc);

// Requests to stop: Ctrl-C and SIGTERM on POSIX systems; Ctrl-C, Ctrl-Break,
// closing the console window, logoff and shutdown on Windows.  While an
// instance lives, a request calls `on_stop` (once, from a thread of the
// tool's own, never from a signal handler) instead of ending the process.
//
// Create it before the library starts: on POSIX systems it blocks the
// signals in the calling thread, so the library's threads (which inherit the
// mask) never take them.  They stay blocked after it is gone, so a second
// Ctrl-C during the stop does not cut it short.  On Windows, a console that
// is being closed waits (a few seconds at most) until the instance is gone,
// so the library is stopped before the process ends.
class StopRequests
{
  public:
    explicit StopRequests(std::function<void()> on_stop);
    ~StopRequests();
    StopRequests(const StopRequests &) = delete;
    StopRequests &operator=(const StopRequests &) = delete;
    // False when requests could not be caught (the message is written).
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

} // namespace platform
} // namespace tool

#endif

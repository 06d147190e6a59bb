// The vantrel command-line tool: pieces shared by its commands.
#ifndef VANTREL_TOOL_H
#define VANTREL_TOOL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tool
{

// Exit codes, as documented in --help and the README.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_NO_READER = 1,  // no reader (of the needed identity) within the wait
    EXIT_USAGE = 2,      // bad command line
    EXIT_BAD_FILE = 3,   // flash: the file was refused, nothing was sent
    EXIT_NO_BOOT = 4,    // flash: the reader did not come back in its boot loader
    EXIT_FAILED = 5,     // flash: transfer failed; send/debug: the write failed
    EXIT_NO_ANSWER = 6,  // send: the frame went out, no answer came within the timeout
    EXIT_LIB_ERROR = 7,  // the library's connection manager could not be started
    EXIT_ACCESS = 8,     // a reader is attached, but this user may not open it
    EXIT_BUSY = 9,       // a reader is attached, but another program holds it
    EXIT_NO_DRIVER = 10, // a reader is attached, but has no usable driver
    EXIT_CANCELLED = 11, // flash: cancelled by Ctrl-C or a stop request
};

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// --- output ----------------------------------------------------------------
// The tool's own results go to out(), standard output; its messages go to
// standard error through note().  The library's diagnostic lines go to
// standard error too, through the library's line callback: as they are, with
// the prefix "vantrel: lib: " (LOG_VERBOSE, which also notes every change of
// the link with its reason), or not at all (LOG_QUIET).  So standard output
// holds the results alone.
enum LogMode { LOG_PLAIN, LOG_QUIET, LOG_VERBOSE };
void output_init(LogMode mode);
FILE *out();
// A message on standard error, prefixed "vantrel: ", with a line feed.
#ifdef __MINGW32__
#define TOOL_PRINTF_FORMAT __MINGW_PRINTF_FORMAT // the printf that knows %zu and %lld
#else
#define TOOL_PRINTF_FORMAT printf
#endif
void note(const char *format, ...) __attribute__((format(TOOL_PRINTF_FORMAT, 1, 2)));
// Outside text as a human-readable line shows it: a device string, a file
// name, a line of the library (which may quote either).  Every control
// character, and every byte that is no part of a well-formed UTF-8 character,
// becomes \xHH, so that none can end a line, move the cursor or reach the
// terminal as an escape sequence; the rest is kept.  Machine output (--json)
// carries the exact text instead, escaped as JSON.
std::string shown(const std::string &text);
// Output lock: held while writing a line to out() or standard error, so that
// lines from different threads never mix.  Unlocking flushes out().
void output_lock();
void output_unlock();

// --- the command line ---------------------------------------------------------
// Options of one command: "--name VALUE", "--name=VALUE" and flags, anywhere
// among the positional arguments.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options; // name (no dashes), value
    bool has(const std::string &name) const;
    std::optional<std::string> value(const std::string &name) const;
};
// Splits argv; `with_value` lists the options that take a value.  Returns
// nullopt (after a message) on an unknown option or a missing value.
std::optional<Args> parse_args(int argc, char **argv, const std::vector<std::string> &flags,
                               const std::vector<std::string> &with_value);
// Numbers: decimal, or hexadecimal with 0x.  nullopt outside [min, max].
std::optional<long long> parse_number(const std::string &text, long long min, long long max);
// Seconds, possibly fractional ("0.5"), 0 to 3600.
std::optional<double> parse_seconds(const std::string &text);
// Hex bytes: "01 02 0a", "01020a", "01:02:0A"; every byte two digits.
std::optional<Bytes> parse_hex(const std::string &text);
std::string hex_string(const uint8_t *data, size_t length, const char *separator);

// --- the library ----------------------------------------------------------------
// Identity text: "boot loader (2e3c:2330)", "run mode (2e3c:2331)", "no reader".
std::string identity_text(int32_t state);
bool is_run_mode(int32_t state);
constexpr int32_t PID_BOOT = 0x2330;

// Starts the library's connection manager with the tool's receive callbacks
// (see events below); stops it again when the session ends.
class Session
{
  public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// --device: chooses the reader the library opens, before the manager starts;
// EXIT_USAGE after a message for a value it refuses.
int choose_device(const std::string &port_or_serial);
// The --device value; empty without one.
const std::string &device_choice();
// Without --device, warns on standard error when more than one reader is
// attached.
void warn_if_several_readers();
// Which attached readers the library could not claim because another program
// holds them: the chosen one, else every one attached; "at port 250-1 (pid
// 1234, name)", "at ports 250-1, 250-2", or empty when none is attached.
std::string held_readers_text();
// How many readers are attached other than the one --device names.
int other_readers_attached();

// Waits up to `wait` for a reader; with run_only, for a run-mode one.  Returns
// the last link state seen (-1: none).  Ends early once *stop holds.
int32_t wait_for_reader(std::chrono::duration<double> wait, bool run_only,
                        const std::atomic<bool> *stop = nullptr);

// --- failure reasons ---------------------------------------------------------------
// The tool's words for a reason of the library (a wcid_error): the library's
// own sentence, or for a reader that is attached but could not be opened what
// the matter is and what to do about it.
std::string reason_text(int32_t reason);
// The exit code for a reason (see Exit).
int exit_code_of(int32_t reason);
// Why no reader is open: the library's link problem, WCID_ERR_NO_READER when
// it names none.
int32_t no_reader_reason();
// A line for that reason: "no reader connected", or what keeps an attached
// reader from opening.
std::string no_reader_text(int32_t reason);
// The exit code for that reason: a reader that failed to open for a reason
// other than access, another program or the driver is, to a command, no
// reader within the wait.
int no_reader_exit(int32_t reason);
// No reader (of the needed identity) is open: says why on standard error and
// returns the exit code.  `state` is the link state seen last; with run_only
// a boot loader is no reader either.
int report_no_reader(int32_t state, bool run_only);
// Sets the calling thread's reason to WCID_ERR_ARGUMENT, by a call the library
// refuses before it does anything; returns the reason it set.  A call that reports
// its failures through the reason alone then tells by a changed reason that it
// failed: a success does not clear the reason.
int32_t mark_reason();

// --- received frames and debug packets ---------------------------------------------
// The library's callbacks copy what arrives into a bounded queue and wake the
// main thread through a condition variable; only the main thread prints.
struct Event {
    enum Kind { FRAME, DEBUG, LINK } kind = FRAME;
    std::chrono::system_clock::time_point time;
    uint8_t cmd = 0;
    Bytes data;
    int32_t state = -1; // LINK: the new link state
    int32_t reason = 0; // LINK: why it closed (a wcid_error), WCID_OK when it opened
};
// Queues an event for the main thread, when its kind is accepted; from the
// library's callbacks.
void push_event(Event &&e);
// Which kinds the callbacks keep (none at first): frames, debug packets, and
// the link's openings and closings (in order with the frames).
void events_accept(bool frames, bool debug, bool links = false);
// Waits up to `timeout` until events are queued or a stop is requested;
// whether a stop was requested (it stays requested).
bool events_wait(std::chrono::milliseconds timeout);
// Requests the stop: wakes events_wait.  Safe from any thread, but not from
// a signal handler.
void events_stop();
// Takes every queued event; `dropped` gets the events lost to a full queue.
std::vector<Event> events_take(uint64_t *dropped);
// One line of text or JSON for an event, without the line feed.
std::string event_text(const Event &e);
std::string event_json(const Event &e);

} // namespace tool

#endif

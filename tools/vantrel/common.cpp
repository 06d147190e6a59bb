// Output streams, command-line parsing, the library session and the queue of
// received frames.
#include "tool.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "vantrel.h"

namespace tool
{

// --- output ----------------------------------------------------------------

namespace
{
// Serialises the writes to stdout and stderr made here, so lines from the library's threads and
// the tool's own don't interleave. It is not recursive: calling note(), or anything that makes the
// library log on the same thread, between output_lock() and output_unlock() would deadlock.
std::mutex output_mutex;

// The length of the well-formed UTF-8 character at text[at] whose code point
// is printable (U+00A0 and above: no C1 control), else 0.
size_t printable_utf8(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3f);
    }
    // Overlong forms, surrogates, beyond U+10FFFF and the C1 controls.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff ||
        code < 0xa0)
        return 0;
    return length;
}

// The library's line callback: on whichever thread logs the line, one line at
// a time; it takes the output lock like every other writer of the tool.
void on_library_line(const char *line, void *prefix)
{
    // A line may quote a file name or a device string as it came.
    const std::string text = shown(line ? line : "");
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fprintf(stderr, "%s%s\n", static_cast<const char *>(prefix), text.c_str());
}

void drop_library_line(const char *, void *) {}

bool link_notes = false; // --verbose

// The link callback, on the library's delivery thread: with --verbose a note
// of each change; an event for a command that takes them.
void on_link(int32_t state, int32_t reason, void *)
{
    Event e;
    e.kind = Event::LINK;
    e.time = std::chrono::system_clock::now();
    e.state = state;
    e.reason = reason;
    push_event(std::move(e));
    if (!link_notes)
        return;
    if (state >= 0)
        note("link: open: %s", identity_text(state).c_str());
    else if (reason == WCID_ERR_CANCELLED)
        note("link: closed: the library was stopped");
    else
        note("link: closed: %s", reason_text(reason).c_str());
}
} // namespace

std::string shown(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
            i++;
        } else if (const size_t n = c >= 0x80 ? printable_utf8(text, i) : 0) {
            s.append(text, i, n);
            i += n;
        } else {
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
            i++;
        }
    }
    return s;
}

void output_init(LogMode mode)
{
    // Line by line even into a pipe, so that the tool's lines stay in the
    // order they were written.
    platform::line_buffered(stdout);
    static char plain[] = "";
    static char verbose[] = "vantrel: lib: ";
    switch (mode) {
    case LOG_PLAIN:
        wcid_log_set(on_library_line, plain);
        break;
    case LOG_QUIET:
        wcid_log_set(drop_library_line, nullptr);
        break;
    case LOG_VERBOSE:
        wcid_log_set(on_library_line, verbose);
        link_notes = true;
        break;
    }
    wcid_link_callback_set(on_link, nullptr);
}

FILE *out()
{
    return stdout;
}

void note(const char *format, ...)
{
    // One lock spans the prefix, the text and the line feed, so a message stays whole when several
    // threads report at once.
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fputs("vantrel: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Pairs with output_unlock() on the same thread. Callers build their text first where they can,
// since every other writer waits meanwhile.
void output_lock()
{
    output_mutex.lock();
}

void output_unlock()
{
    // Flushed before the lock is released, so this output is out before another thread can write
    // its line to stderr.
    std::fflush(stdout);
    output_mutex.unlock();
}

// --- the command line ---------------------------------------------------------

bool Args::has(const std::string &name) const
{
    for (const auto &o : options)
        if (o.first == name)
            return true;
    return false;
}

// Returns nullopt when the option is absent, which callers take as "use the default"; "--wait=1
// --wait=3" gives "3".
std::optional<std::string> Args::value(const std::string &name) const
{
    std::optional<std::string> v;
    for (const auto &o : options)
        if (o.first == name)
            v = o.second; // the last one counts
    return v;
}

namespace
{
bool listed(const std::vector<std::string> &names, const std::string &name)
{
    for (const auto &n : names)
        if (n == name)
            return true;
    return false;
}
} // namespace

std::optional<Args> parse_args(int argc, char **argv, const std::vector<std::string> &flags,
                               const std::vector<std::string> &with_value)
{
    Args args;
    bool options_end = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (options_end || a.size() < 2 || a[0] != '-' || std::isdigit((unsigned char)a[1])) {
            args.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h")
            name = "help";
        if (name == "q")
            name = "quiet";
        if (name == "v")
            name = "verbose";
        if (name == "d")
            name = "device";
        if (listed(flags, name) && !value) {
            args.options.emplace_back(name, "");
        } else if (listed(with_value, name)) {
            if (!value) {
                if (i + 1 >= argc) {
                    note("option --%s needs a value", name.c_str());
                    return std::nullopt;
                }
                value = argv[++i];
            }
            args.options.emplace_back(name, *value);
        } else {
            note("unknown option %s", shown(a).c_str());
            return std::nullopt;
        }
    }
    return args;
}

// Both limits are inclusive. Accepts decimal and 0x hex: "0x10" gives 16 and "010" gives 10.
std::optional<long long> parse_number(const std::string &text, long long min, long long max)
{
    // strtoll would skip leading spaces and accept a sign, so these are refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace((unsigned char)text[0]))
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // strtoll with base 0 reads "010" as octal: take a leading zero as decimal.
    if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X')
        v = std::strtoll(text.c_str(), &end, 10);
    // errno catches a value beyond long long, and *end catches trailing text as in "12x" or a bare
    // "0x".
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<double> parse_seconds(const std::string &text)
{
    // The first character must be a digit or a point, which shuts out the signs, spaces, "inf" and
    // "nan" that strtod accepts. A lone "." passes here but converts nothing, so the *end test
    // refuses it; "1e999" overflows to infinity and fails isfinite.
    if (text.empty() || !(std::isdigit((unsigned char)text[0]) || text[0] == '.'))
        return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 3600)
        return std::nullopt;
    return v;
}

// Digits must pair up within a group: "a1b2" and "a1 b2" give the same two bytes, while "a 1" and
// "abc" are refused. Empty text gives an empty result, not a failure, which lets send go out
// without a payload.
std::optional<Bytes> parse_hex(const std::string &text)
{
    Bytes bytes;
    // The first digit of a pair, held until its second arrives; -1 when none is pending. For "a1",
    // 10 is held and then 10 << 4 | 1 gives 0xa1.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',' || c == '\t') {
            if (high >= 0)
                return std::nullopt; // a lone digit
            continue;
        }
        if (!std::isxdigit((unsigned char)c))
            return std::nullopt;
        int digit =
            std::isdigit((unsigned char)c) ? c - '0' : std::tolower((unsigned char)c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

std::string hex_string(const uint8_t *data, size_t length, const char *separator)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(length * (2 + std::strlen(separator)));
    for (size_t i = 0; i < length; i++) {
        if (i)
            s += separator;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// --- the library ----------------------------------------------------------------

std::string identity_text(int32_t state)
{
    if (state < 0)
        return "no reader";
    // Room enough: "2e3c:" is 5 characters, a non-negative state at most 8 hex digits, plus the
    // ending zero.
    char id[16];
    std::snprintf(id, sizeof id, "2e3c:%04x", static_cast<unsigned>(state));
    return std::string(state == PID_BOOT ? "boot loader (" : "run mode (") + id + ")";
}

// Narrower than state >= 0, which also holds for the boot loader; callers that need running
// firmware must use this test.
bool is_run_mode(int32_t state)
{
    return state == 0x2331 || state == 0x2332;
}

namespace
{

constexpr size_t max_queued_events = 10000;

std::mutex event_mutex;
std::condition_variable event_wake; // events queued, or a stop requested
std::deque<Event> event_queue;
bool stop_wanted = false;
uint64_t events_dropped = 0;
bool accept_frames = false;
bool accept_debug = false;
bool accept_links = false;

} // namespace

void push_event(Event &&e)
{
    {
        std::lock_guard<std::mutex> lock(event_mutex);
        if ((e.kind == Event::FRAME && !accept_frames) ||
            (e.kind == Event::DEBUG && !accept_debug) || (e.kind == Event::LINK && !accept_links))
            return;
        if (event_queue.size() >= max_queued_events) {
            events_dropped++;
            return;
        }
        event_queue.push_back(std::move(e));
    }
    event_wake.notify_one();
}

namespace
{

// Both run on the library's delivery thread: the data are valid only during
// the call, so they are copied out.
void on_frame(uint8_t type, uint8_t *data, int32_t length)
{
    Event e;
    e.kind = Event::FRAME;
    e.time = std::chrono::system_clock::now();
    e.cmd = type;
    if (data && length > 0)
        e.data.assign(data, data + length);
    push_event(std::move(e));
}

void on_debug(uint8_t *data, int32_t length)
{
    Event e;
    e.kind = Event::DEBUG;
    e.time = std::chrono::system_clock::now();
    if (data && length > 0)
        e.data.assign(data, data + length);
    push_event(std::move(e));
}

} // namespace

// A failed start doesn't throw; ok_ is set only on success, so callers must check ok() before
// using the library.
Session::Session()
{
    if (wcid_manage_thread_init(on_frame, on_debug) != 0) {
        note("the library's connection manager could not be started: %s",
             reason_text(wcid_last_error()).c_str());
        return;
    }
    ok_ = true;
}

Session::~Session()
{
    // Stops the manager only if this session started it.
    if (ok_)
        wcid_manage_thread_stop();
}

// Polls every 10 ms until a suitable reader, the deadline or *stop. The state is read before the
// deadline is checked, so a wait of 0 still looks once. On giving up it returns the last state,
// which with run_only may be a boot loader's, so callers must test the result again.
int32_t wait_for_reader(std::chrono::duration<double> wait, bool run_only,
                        const std::atomic<bool> *stop)
{
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    for (;;) {
        int32_t state = wcid_device_connect_state();
        if (run_only ? is_run_mode(state) : state >= 0)
            return state;
        if (Clock::now() >= deadline || (stop && *stop))
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void events_accept(bool frames, bool debug, bool links)
{
    std::lock_guard<std::mutex> lock(event_mutex);
    accept_frames = frames;
    accept_debug = debug;
    accept_links = links;
}

bool events_wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(event_mutex);
    // The predicate is checked before sleeping, so an event queued earlier isn't missed, and
    // spurious wake-ups don't end the wait. The result tells of a stop only: false covers both
    // events and a timeout.
    event_wake.wait_for(lock, timeout, [] { return stop_wanted || !event_queue.empty(); });
    return stop_wanted;
}

void events_stop()
{
    {
        std::lock_guard<std::mutex> lock(event_mutex);
        stop_wanted = true;
    }
    event_wake.notify_all();
}

// Empties the queue in one step under the lock, so the caller prints without holding up the
// delivery thread. The drop count restarts at 0 with each call, even when dropped is null.
std::vector<Event> events_take(uint64_t *dropped)
{
    std::lock_guard<std::mutex> lock(event_mutex);
    std::vector<Event> taken(std::make_move_iterator(event_queue.begin()),
                             std::make_move_iterator(event_queue.end()));
    event_queue.clear();
    if (dropped)
        *dropped = events_dropped;
    events_dropped = 0;
    return taken;
}

namespace
{

std::string clock_text(std::chrono::system_clock::time_point t, bool utc)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    const std::tm tm = platform::calendar_time(secs, utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
    // The milliseconds are appended where strftime ended: 1500 ms after the epoch gives second 1
    // and ".500". The longest form takes 24 characters of the 40.
    std::snprintf(text + n, sizeof text - n, utc ? ".%03dZ" : ".%03d", static_cast<int>(ms % 1000));
    return text;
}

std::string printable(const Bytes &data)
{
    std::string s;
    for (uint8_t b : data)
        s += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    return s;
}

} // namespace

std::string event_text(const Event &e)
{
    std::string line = clock_text(e.time, false);
    char head[64];
    switch (e.kind) {
    case Event::FRAME:
        std::snprintf(head, sizeof head, " frame cmd 0x%02x len %zu", e.cmd, e.data.size());
        line += head;
        // An empty frame ends after "len 0". Bytes 41 00 with command 5 give "frame cmd 0x05 len
        // 2: 41 00  |A.|".
        if (!e.data.empty())
            line += ": " + hex_string(e.data.data(), e.data.size(), " ") + "  |" +
                    printable(e.data) + "|";
        break;
    case Event::DEBUG:
        std::snprintf(head, sizeof head, " debug len %zu: ", e.data.size());
        line += head + hex_string(e.data.data(), e.data.size(), " ");
        line += "  |" + printable(e.data) + "|";
        break;
    case Event::LINK:
        line += " link " + identity_text(e.state);
        break;
    }
    return line;
}

std::string event_json(const Event &e)
{
    // Keys in the order written, on one line.
    nlohmann::ordered_json j;
    j["time"] = clock_text(e.time, true);
    switch (e.kind) {
    case Event::FRAME:
        j["type"] = "frame";
        j["cmd"] = e.cmd;
        j["length"] = e.data.size();
        j["payload"] = hex_string(e.data.data(), e.data.size(), "");
        break;
    case Event::DEBUG:
        j["type"] = "debug";
        j["length"] = e.data.size();
        j["data"] = hex_string(e.data.data(), e.data.size(), "");
        break;
    case Event::LINK: {
        j["type"] = "link";
        if (e.state < 0) {
            j["identity"] = "none";
            // Why it closed; none for the state the monitor starts in.
            if (e.reason != WCID_OK) {
                j["reason"] = e.reason;
                j["why"] = e.reason == WCID_ERR_CANCELLED ? std::string("the library was stopped")
                                                          : reason_text(e.reason);
            }
            break;
        }
        char pid[16];
        std::snprintf(pid, sizeof pid, "%04x", static_cast<unsigned>(e.state));
        j["identity"] = e.state == PID_BOOT ? "boot" : "run";
        j["pid"] = pid;
        break;
    }
    }
    return j.dump();
}

} // namespace tool

// vantrel capture-summary: a capture file as lines a person reads.
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "capture/capture_format.h"
#include "commands.h"

namespace tool
{
namespace
{

// Turns a reason code into words by using it as an index, so the order of the table is the
// meaning: 4 gives "busy". Inserting or moving a word shifts the codes after it.
const char *reason_word(int32_t reason)
{
    static const char *const words[] = {"ok",
                                        "not started",
                                        "no reader",
                                        "access denied",
                                        "busy",
                                        "no driver",
                                        "bad argument",
                                        "in callback",
                                        "forked",
                                        "update running",
                                        "no boot loader",
                                        "retries",
                                        "cancelled by the reader",
                                        "cancelled",
                                        "i/o error",
                                        "gone",
                                        "no memory",
                                        "boot loader"};
    // The size comes from the table itself, so a word added at the end is covered at once. A
    // negative code, or one past the last entry (18 and up), never reaches the index.
    return reason >= 0 && reason < static_cast<int32_t>(sizeof words / sizeof *words)
               ? words[reason]
               : "unknown reason";
}

// A negative state means no link. Otherwise the state is printed as the four hex digits after the
// colon, so 0x2330 gives "boot loader (2e3c:2330)" and other values that aren't negative read as
// run mode.
std::string state_text(int32_t state)
{
    if (state < 0)
        return "closed";
    char text[48];
    std::snprintf(text, sizeof text, "%s (2e3c:%04x)", state == 0x2330 ? "boot loader" : "run mode",
                  static_cast<unsigned>(state));
    return text;
}

const char *status_text(int32_t status)
{
    switch (status) {
    case CAPTURE_ST_OK:
        return "ok";
    case CAPTURE_ST_STALL:
        return "stall";
    case CAPTURE_ST_NO_DEVICE:
        return "no device";
    case CAPTURE_ST_CANCELLED:
        return "cancelled";
    case CAPTURE_ST_TIMEOUT:
        return "timed out";
    case CAPTURE_ST_OVERFLOW:
        return "overflow";
    default:
        return "error";
    }
}

// Bytes are joined with single spaces: 0x06 0x43 becomes "ACK C". A byte with no name of its own
// falls back to its hex form.
std::string reply_text(const std::vector<uint8_t> &bytes)
{
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", b);
        out += b == 0x06 ? "ACK" : b == 0x15 ? "NAK" : b == 0x18 ? "CAN" : b == 0x43 ? "C" : hex;
    }
    return out;
}

// A data-channel message as a frame, a YMODEM block or something else.
std::string message_text(const std::vector<uint8_t> &m, bool to_reader)
{
    const size_t n = m.size();
    char text[96];
    // A frame is 0x5A, a command byte, a 16-bit length with the low byte first, the payload, then
    // 0xA5. That is 5 bytes around the payload: 5A 10 03 00 01 02 03 A5 has n = 8 and length 3 = 8
    // - 5. The n >= 5 test comes first because it guards the indexing.
    if (n >= 5 && m[0] == 0x5A && m[n - 1] == 0xA5 &&
        (m[2] | m[3] << 8) == static_cast<int>(n - 5)) {
        std::snprintf(text, sizeof text, "frame cmd 0x%02x len %zu", m[1], n - 5);
        return text;
    }
    // Direction decides the reading: blocks are looked for only on the way to the reader, and one
    // or two bytes count as a reply only on the way back. Whatever matches neither ends at the
    // byte count below.
    if (to_reader) {
        const capture_block_kind k = capture_classify_block(m.data(), static_cast<int32_t>(n));
        switch (k.step) {
        case CAPTURE_UP_HEADER:
            return "ymodem header " + std::string(reinterpret_cast<const char *>(&m[3]));
        case CAPTURE_UP_CLOSE:
            return "ymodem closing header";
        case CAPTURE_UP_BLOCK:
            std::snprintf(text, sizeof text, "ymodem block %d (%d bytes)", k.block, k.data_length);
            return text;
        case CAPTURE_UP_EOT:
            return "ymodem EOT";
        case CAPTURE_UP_CAN:
            return "ymodem CAN";
        default:
            break;
        }
    } else if (n > 0 && n <= 2) {
        return "reply " + reply_text(m);
    }
    std::snprintf(text, sizeof text, "%zu bytes, not a frame", n);
    return text;
}

// Prints records as they are fed in, in capture order. Two things are held back between calls:
// message pieces in partial_ until a message is complete, and runs of failed transfers in
// failures_ until something ends the run. Call finish() after the last record, or runs still
// pending are lost.
class Summary
{
  public:
    explicit Summary(uint64_t start) : start_(start) {}

    void usb(uint64_t ts, const capture_usb_view &u)
    {
        if (u.xfer == CAPTURE_XFER_CONTROL) {
            // Request type 0x02 with request 0x01 is the standard CLEAR_FEATURE on an endpoint,
            // and setup[4] is the low byte of its index field, the endpoint address. Other control
            // transfers print nothing.
            if (u.type == 'S' && u.setup[0] == 0x02 && u.setup[1] == 0x01)
                line(ts, "usb clear halt of endpoint 0x%02x", u.setup[4]);
            return;
        }
        const bool in = u.endpoint & 0x80;
        // A failure counts on submission ('E') or on completion with a bad status. Cancelled
        // transfers are dropped without a line and leave a pending run as it is.
        if (u.type == 'E' || (u.type == 'C' && u.status != CAPTURE_ST_OK)) {
            // An unplug or a halt fails a whole ring at once: one line for a run.
            if (u.status == CAPTURE_ST_CANCELLED)
                return;
            // The lookup creates an empty run for an endpoint seen for the first time, hence the
            // count > 0 test. Eight failures in a row with one status end up as a single line
            // saying "(8 transfers)".
            failure_run &run = failures_[u.endpoint];
            if (run.count > 0 && run.status == u.status) {
                run.count++;
                return;
            }
            // A different status on the same endpoint ends its old run, which must be printed
            // before the next line overwrites it. Runs of other endpoints go on.
            flush_failures(u.endpoint);
            failures_[u.endpoint] = {u.status, 1, ts};
            return;
        }
        // Each transfer shows up as both a submission and a completion. Data from the reader is
        // taken at completion and data to the reader at submission, so each is counted once.
        if (u.type != (in ? 'C' : 'S'))
            return;
        // A transfer that carries on normally ends the pending runs of all endpoints, so their
        // lines come before its own.
        flush_failures();
        if (u.endpoint == 0x82 || u.endpoint == 0x02) {
            if (!u.data.empty())
                line(ts, "debug %s %zu bytes", in ? "from reader" : "to reader", u.data.size());
            return;
        }
        // Pieces are kept per endpoint address, and since the direction is bit 0x80 of that
        // address, the two directions never mix.
        std::vector<uint8_t> &m = partial_[u.endpoint];
        m.insert(m.end(), u.data.begin(), u.data.end());
        // A transfer that fills its 64-byte packets may have more to follow; a shorter or empty
        // one ends the message. A message of 133 bytes sent as 64 + 64 + 5 is printed at the 5,
        // while one of 128 bytes waits for an empty transfer.
        if (u.data.size() % 64 == 0 && !u.data.empty())
            return;
        line(ts, "%s %s", in ? "from reader:" : "to reader:", message_text(m, !in).c_str());
        m.clear();
    }

    void event(uint64_t ts, const capture_event_view &e)
    {
        flush_failures();
        // The copy gives the bytes the terminating null that %s needs.
        const std::string text(e.bytes.begin(), e.bytes.end());
        switch (e.kind) {
        case CAPTURE_EV_VERSION:
            line(ts, "library %s", text.c_str());
            break;
        case CAPTURE_EV_START:
            line(ts, "capture begins, link %s, bound %d KiB", state_text(e.a).c_str(), e.b);
            break;
        case CAPTURE_EV_LINK:
            if (e.a < 0)
                line(ts, "link closed: %s", reason_word(e.b));
            else
                line(ts, "link open: %s", state_text(e.a).c_str());
            break;
        case CAPTURE_EV_FRAME:
            line(ts, "host gets frame cmd 0x%02x len %d", e.a & 0xFF, e.b);
            break;
        case CAPTURE_EV_DEBUG:
            line(ts, "host gets debug %d bytes", e.b);
            break;
        case CAPTURE_EV_LOG:
            line(ts, "log: %s", text.c_str());
            break;
        case CAPTURE_EV_DROPPED:
            line(ts, "%d records dropped (%d in all)", e.a, e.b);
            break;
        case CAPTURE_EV_END:
            line(ts, "capture ends: %s, %d records dropped",
                 e.step == CAPTURE_END_SIZE    ? "size bound reached"
                 : e.step == CAPTURE_END_WRITE ? "the file could not be written"
                                               : "stopped",
                 e.a);
            break;
        case CAPTURE_EV_UPDATE:
            update(ts, e, text);
            break;
        default:
            break;
        }
    }

    void finish() { flush_failures(); }

  private:
    void update(uint64_t ts, const capture_event_view &e, const std::string &text)
    {
        switch (e.step) {
        case CAPTURE_UP_BEGIN:
            line(ts, "update begins: %s, %d bytes%s", text.c_str(), e.a,
                 e.b ? ", the reader restarts into its boot loader" : "");
            break;
        case CAPTURE_UP_RESTART:
            line(ts, "update: restart command sent");
            break;
        case CAPTURE_UP_RETRY:
            line(ts, "update: retry of block %d", e.a);
            break;
        case CAPTURE_UP_CANCEL:
            line(ts, "update: cancelled by the host");
            break;
        case CAPTURE_UP_CAN:
            line(ts, "update: CAN CAN to the boot loader");
            break;
        // Only a missing reply is told here; replies that came appear as "reply" lines from the
        // bulk data.
        case CAPTURE_UP_REPLY:
            if (e.a < 0)
                line(ts, "update: no reply in time");
            break;
        case CAPTURE_UP_RESULT:
            line(ts, "update ends: %s", e.a == 0 ? "done" : reason_word(e.b));
            break;
        default:
            break; // the blocks show in the bulk messages
        }
    }

    // The runs of failed transfers so far (of one endpoint, or of all), each
    // at the time it began.
    void flush_failures(int only = -1)
    {
        // Each line bears the time its run began, not the time of printing, so it can be earlier
        // than that of a line above it. Endpoints are uint8_t, so -1 can't match one and stands
        // for all.
        for (auto &[endpoint, run] : failures_) {
            if (run.count == 0 || (only >= 0 && endpoint != only))
                continue;
            line(run.since, "usb endpoint 0x%02x: %s (%d transfers)", endpoint,
                 status_text(run.status), run.count);
            // A count of zero marks the run as printed. The entry stays in the map, which keeps
            // the loop and the caller's reference valid.
            run.count = 0;
        }
    }

    // The format is argument 3 in the attribute because the hidden this pointer is argument 1.
    void line(uint64_t ts, const char *format, ...)
        __attribute__((format(TOOL_PRINTF_FORMAT, 3, 4)))
    {
        // Times are microseconds since the first record, printed as seconds: 1500000 gives
        // 1.500000. A record stamped before the start shows as 0, since the unsigned subtraction
        // would otherwise wrap to a huge number.
        const uint64_t t = ts > start_ ? ts - start_ : 0;
        std::printf("%6llu.%06llu ", static_cast<unsigned long long>(t / 1000000),
                    static_cast<unsigned long long>(t % 1000000));
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::printf("\n");
    }

    uint64_t start_;
    std::map<uint8_t, std::vector<uint8_t>> partial_;
    struct failure_run {
        int32_t status = 0;
        int count = 0;
        uint64_t since = 0;
    };
    std::map<uint8_t, failure_run> failures_;
};

} // namespace

// A wrong number of arguments gives EXIT_USAGE, and a file that can't be opened or parsed gives
// EXIT_BAD_FILE. A file cut off inside a record still counts as success: its whole records are
// summarised and a closing line tells of the cut.
int cmd_capture_summary(const Args &args)
{
    if (args.positional.size() != 1) {
        note("capture-summary needs one FILE");
        return EXIT_USAGE;
    }
    const std::string &path = args.positional[0];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        note("can't read %s", path.c_str());
        return EXIT_BAD_FILE;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    capture_file file;
    std::string error;
    if (!capture_parse(bytes, file, error)) {
        note("%s: %s", path.c_str(), error.c_str());
        return EXIT_BAD_FILE;
    }
    std::printf("capture of %s, %zu records\n", file.application.c_str(), file.packets.size());
    Summary summary(file.packets.empty() ? 0 : file.packets.front().ts_us);
    for (const capture_packet &p : file.packets) {
        // The interface number comes from the file and indexes linktypes, so a packet naming an
        // interface that wasn't declared is skipped. So are packets of other link types and those
        // their reader function rejects.
        if (p.interface >= file.linktypes.size())
            continue;
        if (file.linktypes[p.interface] == CAPTURE_LINKTYPE_USBMON) {
            capture_usb_view u;
            if (capture_read_usbmon(p.data, u))
                summary.usb(p.ts_us, u);
        } else if (file.linktypes[p.interface] == CAPTURE_LINKTYPE_EVENTS) {
            capture_event_view e;
            if (capture_read_event(p.data, e))
                summary.event(p.ts_us, e);
        }
    }
    summary.finish();
    if (file.truncated)
        std::printf("(the file ends inside a record)\n");
    return EXIT_OK;
}

} // namespace tool

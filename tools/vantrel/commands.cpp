// vantrel status, monitor, send and debug.
#include "commands.h"

#include <cstring>

#include "platform.h"
#include "vantrel.h"

namespace tool
{

std::optional<double> wait_option(const Args &args)
{
    auto text = args.value("wait");
    if (!text)
        return 2.0;
    auto v = parse_seconds(*text);
    if (!v)
        note("--wait: not a number of seconds from 0 to 3600: %s", text->c_str());
    return v;
}

namespace
{

// The --count option: 0 (no limit) when absent; nullopt after a message.
std::optional<long long> count_option(const Args &args)
{
    auto text = args.value("count");
    if (!text)
        return 0;
    auto v = parse_number(*text, 1, 1LL << 62);
    if (!v)
        note("--count: not a positive number: %s", text->c_str());
    return v;
}

// Starts the library and waits for a reader; a failure's exit code, or
// EXIT_OK with the state in *state.
int start_and_wait(Session &session, double wait, bool run_only, int32_t *state)
{
    if (!session.ok())
        return EXIT_LIB_ERROR;
    *state = wait_for_reader(std::chrono::duration<double>(wait), run_only);
    if (run_only ? is_run_mode(*state) : *state >= 0)
        return EXIT_OK;
    return report_no_reader(*state, run_only);
}

// The payload: every positional argument after `first`, joined.
std::optional<Bytes> hex_arguments(const Args &args, size_t first, size_t max)
{
    std::string text;
    for (size_t i = first; i < args.positional.size(); i++)
        text += args.positional[i] + " ";
    auto bytes = parse_hex(text);
    if (!bytes) {
        note("not hex bytes: %s", text.c_str());
        return std::nullopt;
    }
    if (bytes->size() > max) {
        note("too many bytes: %zu (at most %zu)", bytes->size(), max);
        return std::nullopt;
    }
    return bytes;
}

void print_event(const Event &e, bool json)
{
    std::string line = json ? event_json(e) : event_text(e);
    output_lock();
    std::fprintf(out(), "%s\n", line.c_str());
    output_unlock();
}

void report_dropped(uint64_t dropped)
{
    if (dropped)
        note("%llu events dropped: output too slow", static_cast<unsigned long long>(dropped));
}

} // namespace

int cmd_status(const Args &args)
{
    if (!args.positional.empty()) {
        note("status takes no arguments");
        return EXIT_USAGE;
    }
    auto wait = wait_option(args);
    if (!wait)
        return EXIT_USAGE;
    Session session;
    if (!session.ok())
        return EXIT_LIB_ERROR;
    int32_t state = wait_for_reader(std::chrono::duration<double>(*wait), false);
    // Why none is open, asked at once: the manager tries again meanwhile.
    const int32_t reason = state < 0 ? no_reader_reason() : WCID_OK;
    // Which reader it is: its port and serial number.
    wcid_reader_info open{};
    const bool known = state >= 0 && wcid_reader_current(&open) == 0;
    output_lock();
    if (state < 0)
        std::fprintf(out(), "%s\n", no_reader_text(reason).c_str());
    else
        std::fprintf(out(), "connected: %s\n", identity_text(state).c_str());
    if (known)
        std::fprintf(out(), "reader: port %s, serial number %s\n", shown(open.port).c_str(),
                     open.serial[0] ? shown(open.serial).c_str() : "-");
    output_unlock();
    return state >= 0 ? EXIT_OK : no_reader_exit(reason);
}

int cmd_monitor(const Args &args)
{
    if (!args.positional.empty()) {
        note("monitor takes no arguments");
        return EXIT_USAGE;
    }
    const bool json = args.has("json");
    auto count_arg = count_option(args);
    if (!count_arg)
        return EXIT_USAGE;
    const long long count = *count_arg; // 0: no limit

    // Ctrl-C and SIGTERM (on Windows: Ctrl-C, Ctrl-Break, closing the
    // console) request the stop; caught before the library starts, so its
    // threads never take them.
    platform::StopRequests stop_requests(events_stop);
    if (!stop_requests.ok())
        return EXIT_LIB_ERROR;

    {
        // Every opening and closing of the link, from the link callback, in
        // order with the frames (a closing with its reason).
        events_accept(true, true, true);
        Session session;
        if (!session.ok())
            return EXIT_LIB_ERROR;
        note("monitoring; Ctrl-C stops");
        long long frames = 0;
        bool stop = false;
        while (!stop) {
            stop = events_wait(std::chrono::milliseconds(10));
            uint64_t dropped = 0;
            for (const Event &e : events_take(&dropped)) {
                if (count && frames >= count)
                    break;
                print_event(e, json);
                if (e.kind == Event::FRAME && count && ++frames >= count)
                    stop = true;
            }
            report_dropped(dropped);
        }
        events_accept(false, false);
        // The session's end stops the manager from this (the main) thread.
    }
    return EXIT_OK;
}

int cmd_send(const Args &args)
{
    if (args.positional.empty()) {
        note("send needs a command byte");
        return EXIT_USAGE;
    }
    auto cmd = parse_number(args.positional[0], 0, 255);
    if (!cmd) {
        note("not a command byte (0 to 255 or 0x00 to 0xff): %s", args.positional[0].c_str());
        return EXIT_USAGE;
    }
    auto payload = hex_arguments(args, 1, 65530);
    if (!payload)
        return EXIT_USAGE;
    long long timeout_ms = 1000;
    if (auto text = args.value("timeout")) {
        auto v = parse_number(*text, 0, 3600000);
        if (!v) {
            note("--timeout: not a number of milliseconds: %s", text->c_str());
            return EXIT_USAGE;
        }
        timeout_ms = *v;
    }
    auto count_arg = count_option(args);
    if (!count_arg)
        return EXIT_USAGE;
    const long long count = *count_arg;
    auto wait = wait_option(args);
    if (!wait)
        return EXIT_USAGE;
    const bool json = args.has("json");

    Session session;
    int32_t state = -1;
    if (int rc = start_and_wait(session, *wait, true, &state))
        return rc;

    // Frames are kept from just before the send: an answer may arrive while
    // the write is still under way.
    events_accept(true, false);
    int32_t sent = device_cmd_send(static_cast<uint8_t>(*cmd), payload->data(),
                                   static_cast<uint32_t>(payload->size()));
    if (sent < 0) {
        const int32_t reason = wcid_last_error();
        events_accept(false, false);
        note("the frame could not be sent: %s", reason_text(reason).c_str());
        // Not sent at all to a reader that closed meanwhile: no reader, as
        // before the send.
        return reason == WCID_ERR_NO_READER || reason == WCID_ERR_BOOT_LOADER ? EXIT_NO_READER
                                                                              : EXIT_FAILED;
    }
    note("sent command 0x%02llx with %zu payload bytes, waiting %lld ms for answers", *cmd,
         payload->size(), timeout_ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    long long answers = 0;
    while (!count || answers < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        uint64_t dropped = 0;
        for (const Event &e : events_take(&dropped)) {
            if (count && answers >= count)
                break;
            print_event(e, json);
            answers++;
        }
        report_dropped(dropped);
        if (left.count() <= 0 || (count && answers >= count))
            break;
        events_wait(left + std::chrono::milliseconds(1));
    }
    events_accept(false, false);
    if (answers == 0) {
        note("no answer within %lld ms", timeout_ms);
        return EXIT_NO_ANSWER;
    }
    return EXIT_OK;
}

int cmd_debug(const Args &args)
{
    if (args.positional.empty()) {
        note("debug needs the bytes to write, in hex");
        return EXIT_USAGE;
    }
    auto bytes = hex_arguments(args, 0, 65535);
    if (!bytes)
        return EXIT_USAGE;
    auto wait = wait_option(args);
    if (!wait)
        return EXIT_USAGE;
    Session session;
    int32_t state = -1;
    // The debug channel is there under every identity.
    if (int rc = start_and_wait(session, *wait, false, &state))
        return rc;
    // A chunk that failed counts as written in the result: the reason tells.
    const int32_t marked = mark_reason();
    int32_t left = wcid_debug_write(bytes->data(), static_cast<uint16_t>(bytes->size()));
    const int32_t reason = wcid_last_error();
    if (left != 0 || reason != marked) {
        if (left != 0)
            note("%d of %zu bytes were not written: %s", left, bytes->size(),
                 reason_text(reason).c_str());
        else
            note("the write on the debug channel failed: %s", reason_text(reason).c_str());
        return EXIT_FAILED;
    }
    note("wrote %zu bytes on the debug channel", bytes->size());
    return EXIT_OK;
}

} // namespace tool

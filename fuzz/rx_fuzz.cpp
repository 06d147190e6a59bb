// Fuzz target: the whole receive path over the fake bus of tests/fakeusb.
// The input is a program of bus events: completions of the oldest transfer
// of 0x81 or 0x82 with any status and any actual_length, whole frames cut
// into packets, bursts, switches between the running firmware and the boot
// loader, takes of the boot reply, service calls, clock steps, refused
// submissions and reconnects.  A model written here, from the packet rules of
// the link alone, says what the host must see; every callback and every
// boot reply is held against it, as are the rings' transfer counts, the
// halts cleared and what the service returns.
//
// Built as a libFuzzer target with clang (-DVANTREL_BUILD_FUZZERS=ON), and
// always as a replay program that runs a fixed, seeded set of programs, and
// the files it is given, under CTest.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <vector>

#include "fake_usb.h"
#include "replay_random.h"
#include "wcid/wcid.h"

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "rx_fuzz: %s\n", what);
        for (const std::string &f : fakeusb::faults())
            std::fprintf(stderr, "rx_fuzz: bus: %s\n", f.c_str());
        std::abort();
    }
}

// --- the model ---

struct frame {
    uint8_t type;
    std::vector<uint8_t> payload;
    bool operator==(const frame &o) const { return type == o.type && payload == o.payload; }
};

// One ring as the host should see it: transfers in it, those of them parked
// off the bus, failures in a row, and the halt; and for each transfer on the
// bus, oldest first, the halts cleared when it was submitted (a stall of one
// submitted before the last clear is the halt that clear ended).
struct ring_model {
    int live = WCID_RX_TRANSFERS;
    int parked = 0;
    int failures = 0;
    bool halted = false;
    int64_t retry_at = 0;
    int clear_halts = 0;
    std::deque<int> on_bus = std::deque<int>(WCID_RX_TRANSFERS, 0);
};

struct model {
    std::vector<uint8_t> message; // the data-channel message so far
    bool oversized = false;       // it no longer fits the receive buffer
    std::vector<uint8_t> boot_reply;
    ring_model rings[2];
    int refuse_rc = 0;
    int refuse_count = 0;
    int32_t link_state = WCID_PID_RUN1;
    std::vector<frame> frames; // expected from the completion being run
    std::vector<std::vector<uint8_t>> debug;
};

model m;

// What the programs reached, for the replay's summary.
struct {
    long frames, debug, replies, limits;
} reached;

// What the host got during the completion being run.
std::vector<frame> got_frames;
std::vector<std::vector<uint8_t>> got_debug;
const uint8_t *completing = nullptr; // the buffer of the transfer being completed
const uint8_t *frame_base = nullptr; // where every frame's payload starts (per connection)

void on_frame(uint8_t type, uint8_t *data, int32_t length)
{
    check(length >= 0 && length + 5 <= WCID_RX_BUF_SIZE, "frame larger than the receive buffer");
    check(data != nullptr, "frame without data");
    // A message of one packet is read where it landed; a longer one where it
    // was joined.
    check(data == frame_base ||
              (data == completing + 4 && length + 5 < static_cast<int32_t>(WCID_PACKET_SIZE)),
          "frame payload outside the receive buffer and the transfer's");
    got_frames.push_back(frame{type, std::vector<uint8_t>(data, data + length)});
}

void on_debug(uint8_t *data, int32_t length)
{
    check(length >= 1 && length <= WCID_PACKET_SIZE, "debug packet of a wrong size");
    check(data == completing, "debug bytes not the transfer's own");
    got_debug.emplace_back(data, data + length);
}

unsigned char address(int ep)
{
    return ep == 0 ? WCID_EP_DATA_IN : WCID_EP_DEBUG_IN;
}

// A command frame: 0x5A, command, payload length (16-bit little endian),
// payload, 0xA5; the reader's reboot command never reaches the host.
bool decode(const std::vector<uint8_t> &msg, frame &out)
{
    if (msg.size() < 5)
        return false;
    const size_t payload = msg[2] + 256u * msg[3];
    if (msg.size() != payload + 5 || msg.front() != 0x5A || msg.back() != 0xA5 || msg[1] == 0x40)
        return false;
    out.type = msg[1];
    out.payload.assign(msg.begin() + 4, msg.end() - 1);
    return true;
}

// A data-channel message is consecutive 64-byte packets up to the first
// shorter one; one that outgrows the receive buffer is dropped whole.
void model_data_packet(const uint8_t *bytes, int n)
{
    if (!m.oversized && m.message.size() + n <= static_cast<size_t>(WCID_RX_BUF_SIZE))
        m.message.insert(m.message.end(), bytes, bytes + n);
    else
        m.oversized = true;
    if (n == WCID_PACKET_SIZE)
        return;
    if (!m.oversized) {
        frame f;
        if (m.link_state == WCID_PID_BOOT) {
            if (m.message.size() <= WCID_BOOT_REPLY_SIZE)
                m.boot_reply = m.message;
        } else if (decode(m.message, f)) {
            m.frames.push_back(f);
        }
    }
    m.message.clear();
    m.oversized = false;
}

void model_park(ring_model &r)
{
    r.parked++;
    r.failures++;
    r.retry_at = fakeusb::now_ms() + WCID_RX_RETRY_MS;
}

// A transfer goes (back) on the bus, unless the bus refuses it: then it is
// parked, or with the reader gone it leaves the ring.
void model_submit(ring_model &r)
{
    if (m.refuse_count == 0) {
        r.on_bus.push_back(r.clear_halts);
        return;
    }
    if (m.refuse_count > 0)
        m.refuse_count--;
    if (m.refuse_rc == LIBUSB_ERROR_NO_DEVICE)
        r.live--;
    else
        model_park(r);
}

void model_completion(int ep, libusb_transfer_status status, const uint8_t *bytes, int actual)
{
    ring_model &r = m.rings[ep];
    const int clears_at_submit = r.on_bus.front();
    r.on_bus.pop_front();
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: {
        // The bytes the transfer holds: never past its 64-byte buffer.
        const int n = std::clamp(actual, 0, WCID_PACKET_SIZE);
        r.failures = 0;
        if (ep == 0)
            model_data_packet(bytes, n);
        else if (n > 0)
            m.debug.emplace_back(bytes, bytes + n);
        model_submit(r);
        break;
    }
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE:
        r.live--;
        break;
    case LIBUSB_TRANSFER_STALL:
        r.halted |= clears_at_submit == r.clear_halts;
        model_park(r);
        break;
    default: // errors carry no data and do not end a message
        model_park(r);
        break;
    }
}

int model_service()
{
    int wait = WCID_EVENT_WAIT_MS;
    const int64_t now = fakeusb::now_ms();
    // A transfer that left its ring (the reader gone): the next pass is short.
    for (const ring_model &r : m.rings) {
        if (r.live < WCID_RX_TRANSFERS)
            wait = WCID_RX_RETRY_MS;
    }
    for (ring_model &r : m.rings) {
        if (r.failures >= WCID_RX_FAIL_LIMIT)
            return -1;
        if (r.halted) {
            r.halted = false;
            r.clear_halts++;
        }
        if (r.parked == 0)
            continue;
        if (now < r.retry_at) {
            wait = std::min<int>(wait, static_cast<int>(r.retry_at - now));
            continue;
        }
        const int n = r.parked;
        r.parked = 0;
        for (int i = 0; i < n; i++)
            model_submit(r);
        wait = std::min(wait, WCID_RX_RETRY_MS);
    }
    return wait;
}

void check_rings()
{
    for (int ep = 0; ep < 2; ep++) {
        const ring_model &r = m.rings[ep];
        check(fakeusb::in_flight(address(ep)) == r.live - r.parked, "transfers on the bus");
        check(fakeusb::clear_halts(address(ep)) == r.clear_halts, "halts cleared");
    }
    check(fakeusb::faults().empty(), "libusb misused");
}

// --- the program ---

struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

// Packets a program may complete, so that no input runs for long: room for
// two messages of the receive buffer's size.
constexpr int packet_budget = 2560;
int packets_left = 0;

// Completes the oldest transfer of the endpoint with `bytes` (64 of them) in
// its buffer; false when none is on the bus.
bool deliver(int ep, libusb_transfer_status status, const uint8_t *bytes, int actual)
{
    const unsigned char a = address(ep);
    if (packets_left <= 0 || fakeusb::in_flight(a) == 0)
        return false;
    packets_left--;
    m.frames.clear();
    m.debug.clear();
    got_frames.clear();
    got_debug.clear();
    completing = fakeusb::oldest(a)->buffer;
    model_completion(ep, status, bytes, actual);
    check(fakeusb::complete(a, status, bytes, WCID_PACKET_SIZE, actual), "completion");
    check(got_frames == m.frames, "frames differ from the model's");
    reached.frames += static_cast<long>(got_frames.size());
    reached.debug += static_cast<long>(got_debug.size());
    check(got_debug == m.debug, "debug packets differ from the model's");
    check_rings();
    return true;
}

libusb_transfer_status status_of(uint8_t b)
{
    return static_cast<libusb_transfer_status>(b % (LIBUSB_TRANSFER_OVERFLOW + 1));
}

// actual_length as the bus reports it: mostly 0..64, sometimes what a broken
// bus might say.
int actual_of(uint8_t b)
{
    if (b <= WCID_PACKET_SIZE + 32)
        return b;
    if (b == 0xFE)
        return INT_MIN;
    if (b == 0xFF)
        return INT_MAX;
    return WCID_PACKET_SIZE - b; // negative
}

void op_packet(reader &in, int ep)
{
    const uint8_t s = in.byte();
    const libusb_transfer_status status = s < 0x80 ? LIBUSB_TRANSFER_COMPLETED : status_of(s);
    const int actual = actual_of(in.byte());
    uint8_t buf[WCID_PACKET_SIZE] = {};
    const int n = std::clamp(actual, 0, WCID_PACKET_SIZE);
    for (int i = 0; i < n && in.more(); i++)
        buf[i] = in.byte();
    deliver(ep, status, buf, actual);
}

// A frame, mostly intact, cut into 64-byte packets; the message ends
// with a shorter packet (a zero-length one after a multiple of 64 bytes)
// unless the flags say it runs on into the next.
void op_frame(reader &in)
{
    const uint8_t command = in.byte();
    const uint8_t flags = in.byte();
    uint32_t length = in.byte();
    if (flags & 0x40) // long: up to the largest length field
        length |= static_cast<uint32_t>(in.byte()) << 8;
    const uint8_t seed = in.byte();
    static std::vector<uint8_t> msg; // kept: a new 64 KiB each time is most of the cost
    msg.assign(length + 5, 0);
    const uint8_t damage = (flags & 0x80) ? flags & 0xF : 0;
    msg[0] = (damage & 1) ? 0x5B : 0x5A;
    msg[1] = command;
    const uint32_t field = (damage & 4) ? length + 1 : length;
    msg[2] = static_cast<uint8_t>(field);
    msg[3] = static_cast<uint8_t>(field >> 8);
    for (uint32_t i = 0; i < length; i++)
        msg[4 + i] = static_cast<uint8_t>(seed + i * 31);
    msg[length + 4] = (damage & 2) ? 0xA4 : 0xA5;
    const bool terminate = !(damage & 8);
    // An error completion after the first packet: the message goes on.
    const bool interrupted = flags & 0x10;
    const libusb_transfer_status error =
        (flags & 0x20) ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_ERROR;
    uint8_t buf[WCID_PACKET_SIZE];
    for (size_t at = 0;; at += WCID_PACKET_SIZE) {
        const int n = static_cast<int>(std::min<size_t>(WCID_PACKET_SIZE, msg.size() - at));
        if (n < WCID_PACKET_SIZE && !terminate)
            return; // the rest goes nowhere: the next message starts on top of it
        std::memset(buf, 0xEE, sizeof buf);
        std::memcpy(buf, msg.data() + at, n);
        if (!deliver(0, LIBUSB_TRANSFER_COMPLETED, buf, n))
            return;
        if (n < WCID_PACKET_SIZE)
            return;
        if (at == 0 && interrupted)
            deliver(0, error, buf, 0);
    }
}

void op_burst(reader &in)
{
    const int ep = in.byte() & 1;
    const libusb_transfer_status status = status_of(in.byte());
    int count = in.byte() + 1;
    if (status == LIBUSB_TRANSFER_COMPLETED)
        count *= 8; // full packets: long messages, and ones too long for the buffer
    uint8_t buf[WCID_PACKET_SIZE];
    std::memset(buf, 0x5A, sizeof buf);
    for (int i = 0; i < count; i++) {
        if (!deliver(ep, status, buf, WCID_PACKET_SIZE))
            return;
    }
}

// Takes the boot reply as the YMODEM sender does: at least `count` bytes
// (1 or 2, sometimes more than any reply holds), up to `capacity`.
void op_take(reader &in)
{
    const uint8_t b = in.byte();
    const uint8_t count = (b & 0x80) ? static_cast<uint8_t>((b & 0x7F) + 1) : (b & 1) + 1;
    const uint8_t capacity = in.byte() & 0x7F;
    std::vector<uint8_t> out(std::max(count, capacity), 0xCC);
    const uint8_t got = wcid_boot_reply_take(fakeusb::connection(), out.data(), count, capacity);
    const size_t held = m.boot_reply.size();
    if (held >= count) {
        const size_t n = std::max<size_t>(count, std::min<size_t>(held, capacity));
        check(got == n, "boot reply not taken whole");
        check(std::equal(out.begin(), out.begin() + n, m.boot_reply.begin()),
              "boot reply is not the latest boot-mode message");
        m.boot_reply.clear();
        reached.replies++;
    } else {
        check(got == 0, "boot reply taken that the reader never sent");
    }
}

void op_service()
{
    const int expected = model_service();
    check(wcid_rx_service(fakeusb::connection()) == expected, "service result");
    reached.limits += expected < 0;
    check_rings();
}

void op_refuse(reader &in)
{
    static const int codes[] = {LIBUSB_ERROR_IO,   LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_MEM,
                                LIBUSB_ERROR_BUSY, LIBUSB_ERROR_PIPE,      LIBUSB_ERROR_OTHER};
    const uint8_t b = in.byte();
    m.refuse_rc = codes[b % std::size(codes)];
    m.refuse_count = (b >> 4) == 0xF ? -1 : (b >> 4) % 4;
    fakeusb::refuse_submissions(m.refuse_rc, m.refuse_count);
}

// Stops the rings, as closing does: nothing may stay allocated on a healthy bus.
void stop()
{
    wcid_rx_stop(fakeusb::connection());
    check(fakeusb::allocated() == 0, "transfers left allocated after the drain");
    check(fakeusb::in_flight(WCID_EP_DATA_IN) == 0 && fakeusb::in_flight(WCID_EP_DEBUG_IN) == 0,
          "transfers left on the bus after the drain");
    check(fakeusb::faults().empty(), "libusb misused");
}

// A new connection: forget everything, start both rings.
void start()
{
    fakeusb::refuse_submissions(0, 0);
    fakeusb::new_connection();
    frame_base = fakeusb::connection().rx_buf + 4; // behind the frame's start, command, length
    check(wcid_rx_start_data(fakeusb::connection()) == 0 &&
              wcid_rx_start_debug(fakeusb::connection()) == 0,
          "rings did not start");
    m.message.clear();
    m.oversized = false;
    m.boot_reply.clear();
    m.refuse_count = 0;
    for (ring_model &r : m.rings) // the bus counts cleared halts across connections
        r = ring_model{WCID_RX_TRANSFERS,
                       0,
                       0,
                       false,
                       0,
                       r.clear_halts,
                       std::deque<int>(WCID_RX_TRANSFERS, r.clear_halts)};
    check_rings();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The frame decoder reports every bad message on standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fakeusb::reset();
    fakeusb::set_callbacks(on_frame, on_debug);
    fakeusb::advance_ms(1000);
    for (ring_model &r : m.rings)
        r.clear_halts = 0;
    m.link_state = WCID_PID_RUN1;
    fakeusb::set_link_state(m.link_state);
    start();
    packets_left = packet_budget;
    reader in{data, size};
    while (in.more()) {
        switch (in.byte() % 12) {
        case 0:
        case 1:
            op_packet(in, 0);
            break;
        case 2:
            op_packet(in, 1);
            break;
        case 3:
        case 4:
            op_frame(in);
            break;
        case 5:
            op_burst(in);
            break;
        case 6: {
            static const int32_t states[] = {WCID_PID_BOOT, WCID_PID_RUN1, WCID_PID_RUN2};
            m.link_state = states[in.byte() % 3];
            fakeusb::set_link_state(m.link_state);
            break;
        }
        case 7:
            op_take(in);
            break;
        case 8:
            op_service();
            break;
        case 9:
            fakeusb::advance_ms(in.byte() % 48);
            break;
        case 10:
            op_refuse(in);
            break;
        default:
            stop();
            start();
            break;
        }
    }
    stop();
    fakeusb::reset(); // what this input allocated, it frees
    return 0;
}

#ifdef VANTREL_FUZZ_REPLAY
// Replay: the files named after the count, then seeded random programs.
int main(int argc, char **argv)
{
    unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 2; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        check(f.good(), "corpus file unreadable");
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    replay_random next{0x2E3C0081};
    std::vector<uint8_t> buf;
    for (unsigned long i = 0; i < runs; i++) {
        buf.resize(next() % 1500);
        for (auto &b : buf)
            b = static_cast<uint8_t>(next());
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::fprintf(stderr,
                 "rx_fuzz: %d files, %lu programs: %ld frames, %ld debug packets, %ld boot "
                 "replies, %ld endpoints given up\n",
                 argc > 2 ? argc - 2 : 0, runs, reached.frames, reached.debug, reached.replies,
                 reached.limits);
    return 0;
}
#endif

// Property test of the YMODEM sender on simulated time: for each seed a
// receiver model with its own faults, an image of its own size, one transfer.
//
// The link model is the USB link's: each reply is one message, only the
// latest one is kept, and a wait takes it as soon as it holds the bytes
// waited for.  Replies arrive in the order they left, each up to the
// schedule's latency after it left.  Time passes only in waits: a wait that
// nothing answers costs its whole timeout, one that is answered costs the
// time until the answer arrived.  Sending is instant.
//
// The receiver checks every block itself (start byte and length, number in
// sequence, complement, CRC with its own code, header text, zero padding) and
// records what it accepted.  It answers like a boot loader: 'C' until the
// first data block comes, ACK 'C' to the header and to EOT, ACK to data
// blocks and to the closing header, the previous block again acknowledged
// and not stored.  A message out of order makes it give up with CAN CAN.
// Its faults, drawn per reply: NAK (the message not taken), a lost reply
// (taken, no answer), a late reply (taken, the answer leaves after the
// sender's wait ran out, and later answers queue behind it), ACK and 'C'
// split into two replies, a lone CAN (not taken), CAN CAN or CAN CAN CAN
// (it gives up), garbage instead of the reply (not taken) or behind it, and
// silence (this and up to five more messages never reach it); besides, a
// first 'C' later than the sender's first wait.
//
// Properties, for every seed:
//   - the transfer ends, within the virtual time, the waits and the messages
//     that the retry budget and the free repeats allow (see Bounds);
//   - the result is -1, 1 or the size, and `complete` only with the size;
//   - success (the size, complete) only when the receiver accepted the
//     header with the right name and size, every block in order, EOT and the
//     closing header, and the bytes it kept are the image;
//   - two CAN bytes in a row in what the sender read end it at once: -1,
//     nothing sent and nothing waited for after them;
//   - no block is ever malformed, a repeated block equals the one accepted
//     under its number, and no data block goes beyond the size;
//   - faults that the budget surely covers (see affordable) are ridden out;
//   - without faults: success, no timeout, exactly the header, the blocks,
//     EOT and the closing header.
//
// VANTREL_YM_PROPERTY_RUNS sets the number of seeds (default 20000),
// VANTREL_YM_PROPERTY_SEED the first one (default 1).  A failure names its
// seed; that seed with one run repeats it, and VANTREL_YM_PROPERTY_TRACE=1
// then prints every step on standard error.
#include "ymodem/ymodem.h"
#include "ym_test_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// --- the receiver's own CRC-16/XMODEM: bit by bit, and a table made from it ---
uint16_t crc_bits(uint16_t crc, uint8_t byte)
{
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

struct CrcTable {
    std::array<uint16_t, 256> t{};
    CrcTable()
    {
        for (int i = 0; i < 256; ++i) {
            t[i] = crc_bits(0, static_cast<uint8_t>(i));
        }
    }
    uint16_t operator()(const uint8_t *data, size_t n) const
    {
        uint16_t crc = 0;
        for (size_t i = 0; i < n; ++i) {
            crc = static_cast<uint16_t>((crc << 8) ^ t[(crc >> 8) ^ data[i]]);
        }
        return crc;
    }
};
const CrcTable receiver_crc;

// --- seeded randomness ---
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2E3C2330ull) {}
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    uint64_t in(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1p-53 < p; }
};

// --- the bounds the retry budget and the free repeats imply ---
// Every pass of the sender's loop either moves on (the header answered, one
// block per data block, EOT answered, the closing header answered: n + 3
// passes) or spends one free repeat or one retry, YM_FREE_REPEATS +
// YM_RETRIES passes at most.  A pass sends at most one message and waits at
// most twice: for 'C' and for the header's reply (YM_WAIT_MS +
// YM_HEADER_WAIT_MS) at the start, once (YM_WAIT_MS) at every other step.
struct Bounds {
    uint64_t time_ms, waits, sends;
    explicit Bounds(uint64_t blocks)
    {
        const uint64_t start = YM_WAIT_MS + YM_HEADER_WAIT_MS;
        const uint64_t spare = YM_FREE_REPEATS + YM_RETRIES;
        time_ms = start + (blocks + 2) * YM_WAIT_MS + spare * start;
        waits = 2 + (blocks + 2) + 2 * spare;
        sends = blocks + 3 + spare;
    }
};

// Where the receiver answers.
enum class Step { header, data, eot, closing };

enum class Fault {
    none,
    nak,
    lost,
    late,
    split,
    can,
    cancel,
    garbage,
    garbage_tail,
    silence,
    count
};
const char *const kFaultNames[] = {"none", "nak",    "lost",    "late",         "split",
                                   "can",  "cancel", "garbage", "garbage_tail", "silence"};
constexpr int kFaults = static_cast<int>(Fault::count);

// What one seed draws.
struct Schedule {
    uint64_t seed;
    uint32_t size;
    std::string name;
    double rate = 0;                   // chance of a fault at each reply
    std::array<bool, kFaults> kinds{}; // the faults it may draw
    uint64_t first_c_ms = 0;           // the receiver's first 'C'
    uint64_t repeat_c_ms = 0;          // then again this often, until block 1 comes
    uint64_t latency_ms = 0;           // each reply arrives up to this long after it left
    // The first 'C' arrives within the sender's first wait.
    bool prompt_start() const { return first_c_ms + latency_ms < YM_WAIT_MS; }

    std::string describe() const
    {
        std::ostringstream o;
        o << "seed " << seed << ": size " << size << ", name length " << name.size()
          << ", fault rate " << rate << " of";
        for (int k = 1; k < kFaults; ++k) {
            if (kinds[k]) {
                o << ' ' << kFaultNames[k];
            }
        }
        o << ", first 'C' at " << first_c_ms << " ms then every " << repeat_c_ms
          << " ms, latency up to " << latency_ms << " ms";
        return o.str();
    }
};

uint32_t draw_size(Rng &rng)
{
    const uint32_t wrap = 255 * 1024; // beyond this the block number wraps
    switch (rng.in(0, 19)) {
    case 0:
        return 1;
    case 1:
    case 2:
        return static_cast<uint32_t>(rng.in(1, 130));
    case 3:
    case 4:
        return static_cast<uint32_t>(128 * rng.in(1, 24));
    case 5:
    case 6:
        return static_cast<uint32_t>(1024 * rng.in(1, 12));
    case 7:
    case 8: { // one either side of a block boundary
        uint32_t unit = rng.chance(0.5) ? 128 : 1024;
        return static_cast<uint32_t>(unit * rng.in(1, 12) + (rng.chance(0.5) ? 1 : -1));
    }
    case 9:
        return static_cast<uint32_t>(rng.in(wrap + 1, 300 * 1024)); // blocks wrap past 255
    default:
        return static_cast<uint32_t>(rng.in(1, 16384));
    }
}

Schedule draw(uint64_t seed)
{
    Rng rng(seed);
    Schedule s;
    s.seed = seed;
    s.size = draw_size(rng);
    // Names up to the longest the header holds with this size.
    size_t digits = std::to_string(s.size).size();
    size_t longest = 127 - 1 - digits;
    s.name.assign(rng.chance(0.1) ? longest : rng.in(1, 12), 'a');
    for (char &c : s.name) {
        c = static_cast<char>('a' + rng.in(0, 25));
    }
    s.repeat_c_ms = rng.in(200, 3000);
    s.latency_ms = rng.chance(0.5) ? 0 : rng.in(1, 30);
    const uint64_t prompt = YM_WAIT_MS - 1 - s.latency_ms;
    if (rng.chance(0.2)) {
        s.first_c_ms = rng.in(0, prompt); // no faults at all
        return s;
    }
    s.first_c_ms = rng.chance(0.8) ? rng.in(0, prompt) : rng.in(prompt + 1, 2500);
    s.rate = rng.chance(0.3) ? 0.3 : 0.002 * static_cast<double>(rng.in(1, 60));
    bool any = false;
    for (int k = 1; k < kFaults; ++k) {
        s.kinds[k] = rng.chance(0.5);
        any = any || s.kinds[k];
    }
    if (!any) {
        s.kinds[rng.in(1, kFaults - 1)] = true;
    }
    return s;
}

// --- the simulation: link, receiver, record ---
struct Sim {
    const Schedule &sch;
    Rng rng;
    uint64_t now = 0;

    // The link: the latest reply, and replies still on their way.
    Bytes slot;
    struct Arrival {
        uint64_t at;
        Bytes reply;
    };
    std::vector<Arrival> pending; // in order of arrival
    uint64_t last_arrival = 0;
    uint64_t next_c = 0;

    // The receiver.
    enum Phase {
        await_header,
        await_data,
        await_eot,
        await_close,
        done,
        gave_up
    } phase = await_header;
    std::string name;
    long long declared = -1;
    Bytes data;
    uint8_t expected = 1;
    uint64_t accepted_blocks = 0;
    Bytes last_block; // the last data block accepted, whole
    int silent = 0;   // messages still to miss

    // What happened.
    std::vector<std::string> violations;
    uint64_t sends = 0, waits = 0, timeouts = 0, sequence_errors = 0;
    // What each message was taken for: 'h' header, 'd' data, 'e' EOT, 'z'
    // closing header, '-' missed.
    std::string messages;
    std::vector<std::pair<Step, Fault>> faults; // as drawn
    // Cancels in what the sender read.
    int cans = 0;
    bool cancel_read = false;
    uint64_t sends_at_cancel = 0, waits_at_cancel = 0;
    bool ran_away = false;
    Bounds bounds;
    bool trace = false; // every step on standard error

    std::string hex(const uint8_t *b, size_t n) const
    {
        std::string out;
        char two[4];
        for (size_t i = 0; i < n && i < 4; ++i) {
            std::snprintf(two, sizeof two, "%02X ", b[i]);
            out += two;
        }
        return n > 4 ? out + "..." : out;
    }
    // Prints what `line()` makes, when tracing.
    template <class Line> void log(Line line) const
    {
        if (trace) {
            std::fprintf(stderr, "%8llu ms  %s\n", static_cast<unsigned long long>(now),
                         std::string(line()).c_str());
        }
    }

    Sim(const Schedule &s, uint64_t blocks) : sch(s), rng(s.seed ^ 0xA5A5A5A5ull), bounds(blocks)
    {
        next_c = sch.first_c_ms;
        data.reserve(sch.size);
    }

    void violation(const std::string &what)
    {
        if (violations.size() < 4) {
            violations.push_back(what + " (message " + std::to_string(sends) + ")");
        }
    }

    // A reply leaves the receiver `extra` from now and arrives after the
    // link's latency, but never before a reply that left earlier: the
    // receiver answers in order, and one endpoint keeps that order.
    void post(Bytes reply, uint64_t extra = 0) { post_at(now + extra, std::move(reply)); }
    void post_at(uint64_t leaves, Bytes reply)
    {
        uint64_t at = leaves + (sch.latency_ms ? rng.in(0, sch.latency_ms) : 0);
        at = std::max(at, last_arrival);
        last_arrival = at;
        log([&] {
            return "  reply " + hex(reply.data(), reply.size()) + "due at " + std::to_string(at);
        });
        pending.push_back(Arrival{at, std::move(reply)});
    }

    bool waits_for_first_block() const
    {
        return phase == await_header || (phase == await_data && accepted_blocks == 0);
    }

    // Replies and 'C's that have arrived by `t` go into the slot, in order.
    void arrive_until(uint64_t t)
    {
        for (;;) {
            uint64_t at_reply = pending.empty() ? kNever : pending.front().at;
            if (next_c != kNever && !waits_for_first_block()) {
                next_c = kNever; // block 1 came (or the receiver stopped): no more 'C'
            }
            if (next_c <= at_reply && next_c <= t) {
                post_at(next_c, {YM_C}); // behind the replies on their way
                next_c += sch.repeat_c_ms;
            } else if (at_reply <= t) {
                slot = std::move(pending.front().reply);
                pending.erase(pending.begin());
            } else {
                return;
            }
        }
    }

    uint64_t next_arrival() const
    {
        uint64_t at = pending.empty() ? kNever : pending.front().at;
        return next_c != kNever && waits_for_first_block() ? std::min(at, next_c) : at;
    }

    // --- the sender's hooks ---
    int32_t recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
    {
        ++waits;
        if (waits > bounds.waits) {
            ran_away = true;
            return -1;
        }
        if (cancel_read) {
            violation("waited after a cancel");
        }
        const uint64_t deadline = now + static_cast<uint64_t>(timeout_ms);
        arrive_until(now);
        while (slot.size() < static_cast<size_t>(count)) {
            uint64_t at = next_arrival();
            if (at > deadline) {
                now = deadline;
                ++timeouts;
                log([&] { return "wait for " + std::to_string(count) + " ran out"; });
                return -1;
            }
            now = at;
            arrive_until(now);
        }
        size_t n = std::max(static_cast<size_t>(count),
                            std::min(slot.size(), static_cast<size_t>(capacity)));
        std::memcpy(buffer, slot.data(), n);
        slot.clear();
        log([&] { return "wait for " + std::to_string(count) + " took " + hex(buffer, n); });
        for (size_t i = 0; i < n; ++i) {
            cans = buffer[i] == YM_CAN ? cans + 1 : 0;
        }
        if (cans >= 2 && !cancel_read) {
            cancel_read = true;
            sends_at_cancel = sends;
            waits_at_cancel = waits;
        }
        return static_cast<int32_t>(n);
    }

    int32_t send(const uint8_t *bytes, int32_t count)
    {
        ++sends;
        log([&] {
            return "sent " + hex(bytes, static_cast<size_t>(count)) + "(" + std::to_string(count) +
                   " bytes)";
        });
        if (sends > bounds.sends) {
            ran_away = true;
            return count;
        }
        if (cancel_read) {
            violation("sent after a cancel");
        }
        receive(bytes, static_cast<size_t>(count));
        return count;
    }

    // --- the receiver ---
    Fault draw_fault(bool pair)
    {
        if (sch.rate == 0 || !rng.chance(sch.rate)) {
            return Fault::none;
        }
        for (;;) {
            auto f = static_cast<Fault>(rng.in(1, kFaults - 1));
            if (sch.kinds[static_cast<int>(f)] && (f != Fault::split || pair)) {
                return f;
            }
            if (!pair && std::count(sch.kinds.begin(), sch.kinds.end(), true) == 1 &&
                sch.kinds[static_cast<int>(Fault::split)]) {
                return Fault::none; // split is all it has, and this reply is one byte
            }
        }
    }

    Bytes garbage()
    {
        Bytes g(rng.in(1, 3));
        for (uint8_t &b : g) {
            do {
                b = static_cast<uint8_t>(rng.next());
            } while (b == YM_ACK || b == YM_NAK || b == YM_C || b == YM_CAN);
        }
        return g;
    }

    // Answers a message it could take with `normal`, faults included; `take`
    // records what the message brings and runs unless the fault refuses it.
    template <class Take> void answer(Step step, Bytes normal, Take take)
    {
        const uint64_t wait_ms = step == Step::header ? YM_HEADER_WAIT_MS : YM_WAIT_MS;
        Fault f = draw_fault(normal.size() == 2);
        log([&] { return std::string("  receiver: ") + kFaultNames[static_cast<int>(f)]; });
        if (f != Fault::none) {
            faults.emplace_back(step, f);
        }
        switch (f) {
        case Fault::none:
            take();
            post(std::move(normal));
            break;
        case Fault::nak:
            post({YM_NAK});
            break;
        case Fault::lost:
            take();
            break;
        case Fault::late:
            take();
            post(std::move(normal), wait_ms + rng.in(1, 1500));
            break;
        case Fault::split:
            take();
            post({normal[0]});
            post({normal[1]}, rng.in(0, 20));
            break;
        case Fault::can:
            post({YM_CAN});
            break;
        case Fault::cancel:
            phase = gave_up;
            post(rng.chance(0.5) ? Bytes{YM_CAN, YM_CAN} : Bytes{YM_CAN, YM_CAN, YM_CAN});
            break;
        case Fault::garbage:
            post(garbage());
            break;
        case Fault::garbage_tail: {
            take();
            Bytes tail = garbage();
            normal.insert(normal.end(), tail.begin(), tail.end());
            post(std::move(normal));
            break;
        }
        case Fault::silence:
            silent = static_cast<int>(rng.in(0, 5)); // this message and up to five more
            break;
        case Fault::count:
            break;
        }
    }

    // A message out of order: the receiver cancels.
    void give_up()
    {
        ++sequence_errors;
        phase = gave_up;
        post({YM_CAN, YM_CAN});
    }

    bool zero(const uint8_t *p, size_t n) const
    {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    }

    void receive(const uint8_t *m, size_t n)
    {
        const bool eot = n == 1 && m[0] == YM_EOT;
        const bool block = (n == 133 && m[0] == YM_SOH) || (n == 1029 && m[0] == YM_STX);
        if (!eot && !block) {
            violation("neither a block nor EOT: " + std::to_string(n) + " bytes");
            return;
        }
        if (block) {
            const size_t field = n - 5;
            if (m[2] != static_cast<uint8_t>(~m[1])) {
                violation("bad complement");
                return;
            }
            if (receiver_crc(m + 3, field) != ((m[3 + field] << 8) | m[4 + field])) {
                violation("bad crc");
                return;
            }
        }
        if (phase == gave_up || silent > 0) {
            silent -= silent > 0;
            messages += '-';
            return;
        }
        const bool empty = block && zero(m + 3, n - 5);
        // The last block again, however it looks: a last block numbered 0
        // holding only zeros is the closing header's very bytes.
        const bool repeat = block && accepted_blocks > 0 && m[1] == uint8_t(expected - 1) &&
                            std::equal(m, m + n, last_block.begin(), last_block.end());
        if (eot) {
            messages += 'e';
            on_eot();
        } else if (m[1] == 0 && waits_for_first_block()) {
            messages += 'h';
            on_header(m + 3, n - 5);
        } else if (m[1] == 0 && empty && phase != await_data && !repeat) {
            messages += 'z';
            on_closing();
        } else {
            messages += 'd';
            on_data(m, n);
        }
    }

    void on_eot()
    {
        if (phase != await_eot && phase != await_close) {
            give_up();
            return;
        }
        answer(Step::eot, {YM_ACK, YM_C}, [this] { phase = await_close; });
    }

    void on_closing()
    {
        if (phase == await_eot) {
            give_up(); // EOT never acknowledged
            return;
        }
        answer(Step::closing, {YM_ACK}, [this] { phase = done; });
    }

    void on_header(const uint8_t *field, size_t length)
    {
        // The file header: "<name>\0<decimal size>\0", zeros to the end.
        const char *text = reinterpret_cast<const char *>(field);
        size_t name_length = strnlen(text, length);
        size_t digits_at = name_length + 1;
        size_t digits_end = digits_at;
        while (digits_end < length && field[digits_end] >= '0' && field[digits_end] <= '9') {
            ++digits_end;
        }
        if (name_length == 0 || name_length >= length || digits_end == digits_at ||
            digits_end >= length || !zero(field + digits_end, length - digits_end)) {
            violation("malformed header");
            return;
        }
        std::string got_name(text, name_length);
        long long got_size = std::strtoll(text + digits_at, nullptr, 10);
        if (got_name != sch.name || got_size != sch.size) {
            violation("header names " + got_name + " of " + std::to_string(got_size));
            return;
        }
        answer(Step::header, {YM_ACK, YM_C}, [this, got_name, got_size] {
            name = got_name;
            declared = got_size;
            phase = await_data;
        });
    }

    void on_data(const uint8_t *m, size_t n)
    {
        const size_t field = n - 5;
        const uint8_t number = m[1];
        if (accepted_blocks > 0 && number == static_cast<uint8_t>(expected - 1) &&
            (phase == await_data || phase == await_eot)) {
            if (!std::equal(m, m + n, last_block.begin(), last_block.end())) {
                violation("a repeated block differs from the first");
            }
            answer(Step::data, {YM_ACK}, [] {});
            return;
        }
        if (phase == await_eot) {
            violation("a data block beyond the size");
            return;
        }
        if (phase != await_data || number != expected) {
            give_up();
            return;
        }
        const size_t left = static_cast<size_t>(declared) - data.size();
        const size_t keep = std::min(left, field);
        if (!zero(m + 3 + keep, field - keep)) {
            violation("padding not zero");
        }
        answer(Step::data, {YM_ACK}, [this, m, n, keep] {
            data.insert(data.end(), m + 3, m + 3 + keep);
            last_block.assign(m, m + n);
            ++expected;
            ++accepted_blocks;
            if (data.size() == static_cast<size_t>(declared)) {
                phase = await_eot;
            }
        });
    }
};

Sim *g_sim = nullptr;

int32_t sim_send(const uint8_t *bytes, int32_t count, int32_t)
{
    return g_sim->send(bytes, count);
}

int32_t sim_recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
{
    return g_sim->recv(buffer, count, timeout_ms, capacity);
}

// Standard output goes nowhere while the runs print their header lines.
class QuietStdout
{
  public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }

  private:
    int saved_ = -1;
};

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Whether the budget surely covers the faults drawn: at most YM_RETRIES - 1
// of them, each costing at most one retry or one free repeat, none a lost
// reply to the closing header (that ends the transfer by design).  Not
// counted as affordable, since their cost depends on timing: faults at the
// header (the sender waits on the receiver's next 'C'), late replies, a
// receiver that gives up or falls silent, more than one lone CAN (two in a
// row cancel) and a late first 'C'.
bool affordable(const Sim &sim, const Schedule &sch)
{
    if (!sch.prompt_start() || sim.faults.size() > YM_RETRIES - 1) {
        return false;
    }
    int cans = 0;
    for (const auto &[step, fault] : sim.faults) {
        if (step == Step::header || fault == Fault::late || fault == Fault::cancel ||
            fault == Fault::silence || (step == Step::closing && fault == Fault::lost)) {
            return false;
        }
        cans += fault == Fault::can;
    }
    return cans <= 1;
}

// The first broken property of a finished run, or empty.
std::string check(const Sim &sim, const Schedule &sch, const Bytes &pool, int32_t result,
                  bool complete)
{
    const uint64_t blocks = (sch.size + 1023) / 1024;
    std::ostringstream why;
    if (sim.ran_away) {
        why << "more than " << sim.bounds.waits << " waits or " << sim.bounds.sends << " sends";
    } else if (sim.now > sim.bounds.time_ms) {
        why << "took " << sim.now << " ms of virtual time, bound " << sim.bounds.time_ms;
    } else if (!sim.violations.empty()) {
        why << "receiver saw: " << sim.violations.front();
    } else if (result != -1 && result != 1 && result != static_cast<int32_t>(sch.size)) {
        why << "result " << result;
    } else if (complete && result != static_cast<int32_t>(sch.size)) {
        why << "complete with result " << result;
    } else if (sim.cancel_read && (result != -1 || sim.sends != sim.sends_at_cancel ||
                                   sim.waits != sim.waits_at_cancel)) {
        why << "went on after reading CAN CAN: result " << result << ", "
            << sim.sends - sim.sends_at_cancel << " more sends";
    } else if (result == static_cast<int32_t>(sch.size) && complete) {
        if (sim.phase != Sim::done || sim.name != sch.name ||
            sim.declared != static_cast<long long>(sch.size) || sim.data.size() != sch.size ||
            !std::equal(sim.data.begin(), sim.data.end(), pool.begin())) {
            why << "success reported, but the receiver is in phase " << sim.phase << " with "
                << sim.data.size() << " bytes of " << sch.size << " (those "
                << (std::equal(sim.data.begin(), sim.data.end(), pool.begin()) ? "" : "not ")
                << "the image's)";
        }
    }
    const bool success = result == static_cast<int32_t>(sch.size) && complete;
    if (why.tellp() == 0 && affordable(sim, sch) && (!success || sim.phase != Sim::done)) {
        why << sim.faults.size() << " faults the budget covers, yet result " << result
            << (complete ? "" : " incomplete");
    }
    if (why.tellp() == 0 && sim.faults.empty() && sch.prompt_start()) {
        std::string expected = "h" + std::string(blocks, 'd') + "ez";
        if (result != static_cast<int32_t>(sch.size) || !complete || sim.timeouts != 0 ||
            sim.messages != expected) {
            why << "no faults, yet result " << result << (complete ? "" : " incomplete") << ", "
                << sim.timeouts << " timeouts, messages " << sim.messages.substr(0, 40);
        }
    }
    return why.str();
}

struct Tally {
    uint64_t runs = 0, clean = 0, affordable = 0, succeeded = 0, cancelled = 0, sequence_errors = 0;
    uint64_t wrapping = 0, worst_time_permille = 0;
};

TEST(YmodemProperty, RandomReceiversAndImages)
{
    const uint64_t runs = env_number("VANTREL_YM_PROPERTY_RUNS", 20000);
    const uint64_t first = env_number("VANTREL_YM_PROPERTY_SEED", 1);
    ASSERT_EQ(receiver_crc(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);

    // Images are slices of one random pool.
    Bytes pool(300 * 1024);
    Rng fill(0x1234);
    for (uint8_t &b : pool) {
        b = static_cast<uint8_t>(fill.next() >> 56);
    }

    Tally tally;
    std::string failure;
    uint64_t failed_seed = 0;
    auto t0 = std::chrono::steady_clock::now();
    {
        QuietStdout quiet;
        for (uint64_t i = 0; i < runs && failure.empty(); ++i) {
            const Schedule sch = draw(first + i);
            const uint64_t blocks = (sch.size + 1023) / 1024;
            Sim sim(sch, blocks);
            sim.trace = runs == 1 && env_number("VANTREL_YM_PROPERTY_TRACE", 0) != 0;
            g_sim = &sim;
            ym_test::set_io(sim_send, sim_recv);
            bool complete = false;
            int32_t result =
                ym_send_file(ym_test::session, pool.data(), sch.size, sch.name.c_str(), &complete);
            ym_test::set_io(nullptr, nullptr);
            g_sim = nullptr;

            std::string why = check(sim, sch, pool, result, complete);
            if (!why.empty()) {
                failure = sch.describe() + ": " + why;
                failed_seed = sch.seed;
            }
            tally.runs++;
            tally.clean += sim.faults.empty() && sch.prompt_start();
            tally.affordable += !sim.faults.empty() && affordable(sim, sch);
            const bool success = result == static_cast<int32_t>(sch.size) && complete;
            tally.succeeded += success;
            tally.cancelled += sim.cancel_read;
            tally.sequence_errors += sim.sequence_errors > 0;
            tally.wrapping += blocks > 255;
            tally.worst_time_permille =
                std::max(tally.worst_time_permille, sim.now * 1000 / sim.bounds.time_ms);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr,
                 "ymodem property: %llu runs from seed %llu in %.1f s; %llu without faults, "
                 "%llu with faults the budget covers; %llu succeeded; %llu cancels read; %llu "
                 "receivers met a message out of order; %llu images past 255 blocks; the "
                 "longest run took %.1f%% of its time bound\n",
                 static_cast<unsigned long long>(tally.runs),
                 static_cast<unsigned long long>(first), seconds,
                 static_cast<unsigned long long>(tally.clean),
                 static_cast<unsigned long long>(tally.affordable),
                 static_cast<unsigned long long>(tally.succeeded),
                 static_cast<unsigned long long>(tally.cancelled),
                 static_cast<unsigned long long>(tally.sequence_errors),
                 static_cast<unsigned long long>(tally.wrapping),
                 static_cast<double>(tally.worst_time_permille) / 10.0);
    EXPECT_TRUE(failure.empty()) << failure
                                 << "\nrepeat with VANTREL_YM_PROPERTY_SEED=" << failed_seed
                                 << " VANTREL_YM_PROPERTY_RUNS=1";
    EXPECT_EQ(tally.runs, runs);
}

} // namespace

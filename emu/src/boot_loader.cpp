#include "boot_loader.h"

#include <algorithm>
#include <cstdio>

namespace vantrel_emu
{

// Most significant bit first, from 0 and with no final inversion. The single byte 0x01 becomes
// 0x0100, reaches 0x8000 after seven shifts, and the eighth pushes the bit out and leaves 0x1021.
std::uint16_t crc16_xmodem(const std::uint8_t *data, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The reflected form: least significant bit first, all ones at the start, inverted at the end.
// "123456789" gives cbf43926, no bytes give 0.
std::uint32_t crc32_ieee(const std::uint8_t *data, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The error flags stay set once raised, so a transfer whose bad block was later resent correctly
// still is not ok; NAKs from the fault plan raise no flag. size is tested for being negative
// before the cast to an unsigned type.
bool BootReport::ok() const
{
    return complete && header && !cancelled && !bad_crc && !bad_number && !bad_complement &&
           !bad_padding && !bad_start && !bad_header && !partial_block && !extra_data &&
           size >= 0 && data.size() == static_cast<std::size_t>(size);
}

std::uint32_t BootReport::crc32() const
{
    return crc32_ieee(data.data(), data.size());
}

std::string summarize(const BootReport &r)
{
    char buf[160];
    if (!r.header) {
        std::snprintf(buf, sizeof buf, "no file received%s", r.started ? "" : " (not started)");
        return buf;
    }
    // A long name gets the line cut at 159 characters; the flags are appended to the string
    // afterwards and so stay whole.
    std::snprintf(buf, sizeof buf, "name %s, size %lld, received %zu, crc32 %08x, %s",
                  r.name.c_str(), r.size, r.data.size(), r.crc32(),
                  r.ok() ? "ok" : (r.complete ? "bad" : "incomplete"));
    std::string s = buf;
    const std::pair<bool, const char *> flags[] = {
        {r.bad_crc, "bad crc"},
        {r.bad_number, "bad block number"},
        {r.bad_complement, "bad complement"},
        {r.bad_padding, "bad padding"},
        {r.bad_start, "bad start byte"},
        {r.bad_header, "bad header"},
        {r.partial_block, "partial block"},
        {r.extra_data, "data beyond the size"},
        {r.cancelled, "cancelled"},
    };
    for (auto &f : flags) {
        if (f.first)
            s += std::string(", ") + f.second;
    }
    return s;
}

namespace
{

bool all_zero(const std::uint8_t *p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

} // namespace

YmodemReceiver::YmodemReceiver(const BootOptions &options)
    : options_(options), faults_(options.faults), random_(options.seed)
{
}

// Takes the first listed fault that matches and uses up one of its times; the random faults come
// into play when none does.
std::optional<BootFault> YmodemReceiver::fault_for(BootStep step, int which)
{
    for (auto &f : faults_) {
        if (f.step != step || f.times <= 0)
            continue;
        // For Data, which is the block's ordinal and does not move on a resend, so it must be
        // equal: which 3, times 2 hits block 3 twice. The other steps count each attempt, so which
        // 2, times 2 hits the second and the third EOT.
        const bool match =
            f.which == 0 || (step == BootStep::Data ? which == f.which : which >= f.which);
        if (match) {
            f.times--;
            return f;
        }
    }
    if (options_.random_fault_rate > 0) {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        if (coin(random_) < options_.random_fault_rate) {
            std::vector<BootFaultKind> kinds;
            // Each step draws from the faults that fit its answer: Split needs the two bytes of
            // ACK and C, which Header and Eot send.
            switch (step) {
            case BootStep::Data:
                kinds = {BootFaultKind::Nak, BootFaultKind::Drop, BootFaultKind::Late};
                break;
            case BootStep::Header:
            case BootStep::Eot:
                kinds = {BootFaultKind::Nak, BootFaultKind::Drop, BootFaultKind::Late,
                         BootFaultKind::Split};
                break;
            case BootStep::Start:
            case BootStep::Close:
                kinds = {BootFaultKind::Late};
                break;
            }
            std::uniform_int_distribution<std::size_t> pick(0, kinds.size() - 1);
            BootFault f;
            f.step = step;
            f.kind = kinds[pick(random_)];
            f.delay = options_.random_late;
            return f;
        }
    }
    return std::nullopt;
}

// Turns the normal answer into what the fault plan makes of it. A dropped answer has no messages
// and is not a refusal: the block counts as taken, and the host's resend then arrives as a repeat.
BootReply YmodemReceiver::reply(BootStep step, int which, Bytes normal)
{
    const auto f = fault_for(step, which);
    if (!f)
        return BootReply{{normal}, milliseconds(0)};
    switch (f->kind) {
    case BootFaultKind::Nak:
        report_.naks++;
        return BootReply{{Bytes{kNak}}, milliseconds(0)};
    case BootFaultKind::Can:
        return BootReply{{Bytes{kCan}}, milliseconds(0)};
    case BootFaultKind::Drop:
        return BootReply{};
    case BootFaultKind::Late:
        return BootReply{{normal}, f->delay};
    case BootFaultKind::Split:
        // An answer of one byte cannot be split or shortened and goes out as normal, though the
        // fault has been used up.
        if (normal.size() == 2)
            return BootReply{{Bytes{normal[0]}, Bytes{normal[1]}}, milliseconds(0)};
        break;
    case BootFaultKind::AckOnly:
        if (normal.size() == 2)
            return BootReply{{Bytes{normal[0]}}, milliseconds(0)};
        break;
    }
    return BootReply{{normal}, milliseconds(0)};
}

// Whether a reply refuses what it answers (the block is then not taken).
static bool refuses(const BootReply &r)
{
    return r.messages.size() == 1 && r.messages[0].size() == 1 &&
           (r.messages[0][0] == kNak || r.messages[0][0] == kCan);
}

BootReply YmodemReceiver::start()
{
    report_.started = true;
    BootReply r = reply(BootStep::Start, ++occurrences_[0], Bytes{kC});
    // The start delay is the boot loader's own start, not that of a transfer.
    if (occurrences_[0] == 1)
        r.delay += options_.start_delay;
    return r;
}

void YmodemReceiver::restart()
{
    report_ = BootReport{};
    state_ = State::Header;
    expected_ = 1;
    data_ordinal_ = 1;
    pending_.clear();
}

// Refuses a block that is really wrong, without asking the fault plan. The caller stores rec
// afterwards, since report_.blocks takes a copy.
BootReply YmodemReceiver::nak(BlockRecord &rec, const char *problem)
{
    rec.problem = problem;
    report_.naks++;
    return BootReply{{Bytes{kNak}}, milliseconds(0)};
}

// Returns one reply per finished block or EOT, in order, and none while a block is incomplete: 133
// bytes arriving as 64, 64 and 5 give a reply on the third call.
std::vector<BootReply> YmodemReceiver::feed(const Bytes &bytes, Clock::time_point t)
{
    std::vector<BootReply> replies;
    // Must come before the new bytes are appended, or a resent block would be read as the rest of
    // the abandoned one.
    if (!pending_.empty() && t - last_byte_ > options_.stale_block) {
        // The host gave up on a block it had begun; its rest never came.
        BlockRecord rec;
        rec.start = pending_[0];
        rec.problem = "partial block";
        report_.partial_block = true;
        report_.blocks.push_back(rec);
        pending_.clear();
    }
    if (!bytes.empty())
        last_byte_ = t;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // Blocks are cut from the byte stream by their start byte, whatever the URBs.
    while (!pending_.empty()) {
        const std::uint8_t start = pending_[0];
        if (state_ == State::Cancelled) {
            BlockRecord rec;
            rec.start = start;
            rec.problem = "after a cancel";
            report_.blocks.push_back(rec);
            pending_.clear();
            break;
        }
        // Looked at just where a block would start; the same value inside a block is data. A CAN
        // followed by some other byte falls through to the bad start byte below.
        if (start == kCan && (pending_.size() < 2 || pending_[1] == kCan)) {
            // The host cancels with two CANs, possibly in two URBs; one
            // alone waits for the next byte.
            if (pending_.size() < 2)
                break;
            BlockRecord rec;
            rec.start = kCan;
            rec.problem = "cancelled by the host";
            report_.blocks.push_back(rec);
            report_.cancelled = true;
            state_ = State::Cancelled;
            pending_.clear();
            break;
        }
        if (start == kEot) {
            pending_.erase(pending_.begin());
            replies.push_back(handle_eot());
            continue;
        }
        // With an unknown start byte the length is unknown too, so everything pending is
        // discarded.
        if (start != kSoh && start != kStx) {
            BlockRecord rec;
            rec.start = start;
            report_.bad_start = true;
            replies.push_back(nak(rec, "bad start byte"));
            report_.blocks.push_back(rec);
            pending_.clear();
            break;
        }
        // Around the field lie the start byte, the number, its complement and two CRC bytes: 133
        // or 1029 bytes in all.
        const std::size_t field = start == kSoh ? 128 : 1024;
        if (pending_.size() < field + 5)
            break;
        // handle_block() reads straight from pending_, so the erase has to follow it.
        replies.push_back(handle_block(start, pending_.data(), field));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(field + 5));
    }
    return replies;
}

BootReply YmodemReceiver::handle_eot()
{
    BlockRecord rec;
    rec.start = kEot;
    BootReply r;
    switch (state_) {
    case State::Header:
        r = nak(rec, "EOT before a file header");
        break;
    case State::Data:
    case State::AfterEot:
        // EOT is taken however much data has come; ok() compares the sizes later. A refused EOT
        // leaves the state alone, so the next one is a first attempt again.
        r = reply(BootStep::Eot, ++occurrences_[3], Bytes{kAck, kC});
        if (!refuses(r)) {
            // Reads state_ before it is changed below; the other order would mark the first EOT as
            // a repeat.
            rec.repeat = state_ == State::AfterEot;
            rec.accepted = true;
            report_.eot = true;
            state_ = State::AfterEot;
        }
        break;
    case State::Done:
        rec.problem = "after the end of the batch";
        break;
    case State::Cancelled: // taken by feed() already
        rec.problem = "after a cancel";
        break;
    }
    report_.blocks.push_back(rec);
    return r;
}

// b holds a whole block of field + 5 bytes. The complement is checked before the CRC, which covers
// the field alone, so a block failing both raises just bad_complement.
BootReply YmodemReceiver::handle_block(std::uint8_t start, const std::uint8_t *b, std::size_t field)
{
    BlockRecord rec;
    rec.start = start;
    rec.number = b[1];
    rec.field_size = field;
    BootReply r;
    const std::uint8_t *data = b + 3;
    const std::uint16_t crc = static_cast<std::uint16_t>(b[3 + field] << 8 | b[4 + field]);
    // Number 1 travels with 0xFE, and 0x01 ^ 0xFE is 0xFF.
    if (static_cast<std::uint8_t>(b[1] ^ b[2]) != 0xFF) {
        report_.bad_complement = true;
        r = nak(rec, "bad complement");
    } else if (crc16_xmodem(data, field) != crc) {
        report_.bad_crc = true;
        r = nak(rec, "bad crc");
    } else {
        switch (state_) {
        case State::Header:
            if (rec.number == 0) {
                r = header_block(data, field, rec);
            } else {
                report_.bad_number = true;
                r = nak(rec, "data block before the file header");
            }
            break;
        case State::Data:
            // Block numbers are one byte, so 0 comes round again as data block 256; the ordinal
            // tells that block from a repeated header.
            if (rec.number == 0 && data_ordinal_ == 1) {
                // The header again: the host missed our answer.
                rec.repeat = true;
                rec.accepted = true;
                r = reply(BootStep::Header, ++occurrences_[1], Bytes{kAck, kC});
            } else {
                r = data_block(rec.number, data, field, rec);
            }
            break;
        case State::AfterEot:
            // A block 0 of zeros closes the batch; one with content would open another file, which
            // is refused.
            if (rec.number == 0 && all_zero(data, field)) {
                r = reply(BootStep::Close, ++occurrences_[4], Bytes{kAck});
                if (!refuses(r)) {
                    rec.accepted = true;
                    report_.complete = true;
                    state_ = State::Done;
                }
            } else if (rec.number == 0) {
                report_.bad_header = true;
                r = nak(rec, "a second file in the batch");
            } else {
                report_.bad_number = true;
                r = nak(rec, "data block after EOT");
            }
            break;
        case State::Done:
            // The host may have missed the last ACK, so the closing block is acknowledged again,
            // outside the fault plan. Anything else gets no answer here.
            if (rec.number == 0 && all_zero(data, field)) {
                rec.repeat = true;
                r = BootReply{{Bytes{kAck}}, milliseconds(0)};
            } else {
                rec.problem = "after the end of the batch";
            }
            break;
        case State::Cancelled: // taken by feed() already
            rec.problem = "after a cancel";
            break;
        }
    }
    report_.blocks.push_back(rec);
    return r;
}

// Expects the name, a zero byte, the size in decimal, then a zero byte or a space with further
// fields. "a.bin", zero, "4096 " gives size 4096.
BootReply YmodemReceiver::header_block(const std::uint8_t *field, std::size_t size,
                                       BlockRecord &rec)
{
    // header stays unset on this path, so ok() is false although complete is set.
    if (all_zero(field, size)) {
        // An empty batch: nothing to receive.
        BootReply r = reply(BootStep::Close, ++occurrences_[4], Bytes{kAck});
        if (!refuses(r)) {
            rec.accepted = true;
            report_.complete = true;
            state_ = State::Done;
        }
        return r;
    }
    const std::uint8_t *end = field + size;
    const std::uint8_t *nul = std::find(field, end, 0);
    if (nul == end || nul == field) {
        report_.bad_header = true;
        return nak(rec, "file header without a name");
    }
    const std::uint8_t *p = nul + 1;
    long long file_size = 0;
    const std::uint8_t *digits = p;
    // Stops after 18 digits, which fit a long long; a 19th then fails the check below as a
    // character that is neither zero nor space.
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 18)
        file_size = file_size * 10 + (*p++ - '0');
    if (p == digits || p == end || (*p != 0 && *p != ' ')) {
        report_.bad_header = true;
        return nak(rec, "file header without a size");
    }
    if (*p == ' ') // further fields (date, mode) up to the zero byte
        p = std::find(p, end, 0);
    // Asked for after the checks, so a malformed header uses up no fault, and before anything is
    // stored, so a refused one leaves no name or size behind.
    BootReply r = reply(BootStep::Header, ++occurrences_[1], Bytes{kAck, kC});
    if (refuses(r))
        return r;
    if (p < end && !all_zero(p, static_cast<std::size_t>(end - p))) {
        report_.bad_padding = true;
        rec.problem = "non-zero bytes behind the file header";
    }
    rec.accepted = true;
    report_.header = true;
    report_.name.assign(reinterpret_cast<const char *>(field),
                        static_cast<std::size_t>(nul - field));
    report_.size = file_size;
    state_ = State::Data;
    return r;
}

BootReply YmodemReceiver::data_block(std::uint8_t number, const std::uint8_t *field,
                                     std::size_t size, BlockRecord &rec)
{
    if (number != expected_) {
        // The cast wraps the number: with 0 expected, the previous block is 255. The repeat is
        // acknowledged without storing its data again or consulting the fault plan.
        if (data_ordinal_ > 1 && number == static_cast<std::uint8_t>(expected_ - 1)) {
            // The previous block again: the host missed our ACK.
            rec.repeat = true;
            return BootReply{{Bytes{kAck}}, milliseconds(0)};
        }
        report_.bad_number = true;
        return nak(rec, "block out of sequence");
    }
    // A refusal returns before data or counters change, so the resend still matches expected_.
    BootReply r = reply(BootStep::Data, data_ordinal_, Bytes{kAck});
    if (refuses(r))
        return r;
    const std::size_t have = report_.data.size();
    const std::size_t want = static_cast<std::size_t>(report_.size);
    if (have >= want) {
        report_.extra_data = true;
        rec.problem = "data beyond the size";
    } else {
        // The last block is cut to the announced size: for 200 bytes in blocks of 128, the second
        // gives 72 and its other 56 must be zero. Non-zero padding is reported, but the block is
        // accepted.
        const std::size_t n = std::min(size, want - have);
        report_.data.insert(report_.data.end(), field, field + n);
        if (!all_zero(field + n, size - n)) {
            report_.bad_padding = true;
            rec.problem = "non-zero padding";
        }
    }
    rec.accepted = true;
    expected_++;
    data_ordinal_++;
    return r;
}

} // namespace vantrel_emu

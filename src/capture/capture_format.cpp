// pcapng blocks, usbmon headers and event records (see capture_format.h).
#include "capture/capture_format.h"

#include <cstring>

namespace
{

// Writes the low byte first by shifting, so the file is little endian on any host: 0x0102 becomes
// 02 01. The other put, store and load helpers follow the same order.
void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t> &out, uint64_t v)
{
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

void store16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void store64(uint8_t *p, uint64_t v)
{
    store32(p, static_cast<uint32_t>(v));
    store32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint16_t load16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The casts come before the shifts because a byte promotes to signed int, where a top byte of 0x80
// or more shifted by 24 would reach the sign bit.
uint32_t load32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Pads by the size of the whole vector, not of the current block, so a block must start at a
// multiple of 4. Blocks appended to an empty vector keep this, since each one ends aligned.
void pad4(std::vector<uint8_t> &out)
{
    while (out.size() % 4)
        out.push_back(0);
}

// The length field holds the unpadded size, while the value takes up whole 32-bit words: a 5-byte
// name is written as 4 + 5 + 3 = 12 bytes.
void put_option(std::vector<uint8_t> &out, uint16_t code, const void *value, uint16_t length)
{
    put16(out, code);
    put16(out, length);
    const auto *v = static_cast<const uint8_t *>(value);
    out.insert(out.end(), v, v + length);
    pad4(out);
}

void put_text_option(std::vector<uint8_t> &out, uint16_t code, const std::string &text)
{
    put_option(out, code, text.data(), static_cast<uint16_t>(text.size() & 0xFFFF));
}

// Opens a block of `type` at the end of `out`; returns where it starts.
size_t begin_block(std::vector<uint8_t> &out, uint32_t type)
{
    const size_t at = out.size();
    put32(out, type);
    put32(out, 0); // its length, once known
    return at;
}

// `at` is an offset rather than a pointer because the vector may reallocate while the block grows.
// The added 4 is the trailing copy of the length, which lets readers walk backwards and which
// capture_parse() compares with the first.
void end_block(std::vector<uint8_t> &out, size_t at)
{
    pad4(out);
    const uint32_t length = static_cast<uint32_t>(out.size() - at + 4);
    store32(out.data() + at + 4, length);
    put32(out, length);
}

// Option code 0 with length 0, written as a single zero word.
void put_end_of_options(std::vector<uint8_t> &out)
{
    put32(out, 0);
}

} // namespace

void capture_put_section(std::vector<uint8_t> &out, const std::string &application)
{
    const size_t at = begin_block(out, PCAPNG_SHB);
    // Readers tell the file's byte order from how this value reads back.
    put32(out, PCAPNG_BYTE_ORDER);
    put16(out, 1);
    put16(out, 0);
    put64(out, UINT64_MAX);               // section length not given
    put_text_option(out, 4, application); // shb_userappl
    put_end_of_options(out);
    end_block(out, at);
}

void capture_put_interface(std::vector<uint8_t> &out, uint32_t linktype, const std::string &name)
{
    const size_t at = begin_block(out, PCAPNG_IDB);
    put16(out, static_cast<uint16_t>(linktype));
    put16(out, 0);
    put32(out, 0);                 // no snap length
    put_text_option(out, 2, name); // if_name
    put_end_of_options(out);
    end_block(out, at);
}

size_t capture_packet_block_size(uint32_t length)
{
    // 8 bytes of type and length, 20 of fixed fields and 4 of trailing length, plus the padded
    // data: 5 bytes give 32 + 8 = 40. This must match what capture_put_packet() appends.
    return 32 + ((static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3));
}

void capture_put_packet(std::vector<uint8_t> &out, uint32_t interface, uint64_t ts_us,
                        const uint8_t *data, uint32_t length)
{
    const size_t at = begin_block(out, PCAPNG_EPB);
    put32(out, interface);
    // The high half of the time goes first, although each half is itself little endian.
    put32(out, static_cast<uint32_t>(ts_us >> 32));
    put32(out, static_cast<uint32_t>(ts_us));
    // Captured and original length are equal: the packet is stored whole.
    put32(out, length);
    put32(out, length);
    // With a length of 0, `data` may be null.
    if (length)
        out.insert(out.end(), data, data + length);
    end_block(out, at);
}

void capture_put_statistics(std::vector<uint8_t> &out, uint32_t interface, uint64_t ts_us,
                            uint64_t dropped)
{
    const size_t at = begin_block(out, PCAPNG_ISB);
    put32(out, interface);
    put32(out, static_cast<uint32_t>(ts_us >> 32));
    put32(out, static_cast<uint32_t>(ts_us));
    // put_option() copies raw bytes, so the count is put in file order first.
    uint8_t value[8];
    store64(value, dropped);
    put_option(out, 5, value, 8); // isb_ifdrop
    put_end_of_options(out);
    end_block(out, at);
}

// Fills the header alone; the bytes in `r.data` are not touched, and the caller has to place
// data_length of them after it.
void capture_usbmon_header(const capture_usb &r, uint64_t ts_us, uint8_t *out)
{
    // Fields not set below, and the setup bytes when there are none, must read as zero.
    std::memset(out, 0, CAPTURE_USBMON_HEADER);
    store64(out, r.id);
    out[8] = static_cast<uint8_t>(r.type);
    out[9] = r.xfer;
    out[10] = r.endpoint;
    out[11] = r.device;
    store16(out + 12, r.bus);
    // Zero here means that the setup bytes are valid.
    out[14] = r.setup ? 0 : '-';
    const bool in = r.endpoint & 0x80;
    char data_flag = 0;
    // The flag stays 0 when bytes follow. Otherwise it says why none do: '<' for an IN submission
    // (endpoint 0x81, nothing read yet), '>' for an OUT completion, '=' for the rest, such as an
    // IN completion that brought nothing.
    if (r.data_length == 0)
        data_flag = r.type == 'S' && in ? '<' : r.type == 'C' && !in ? '>' : '=';
    out[15] = static_cast<uint8_t>(data_flag);
    // Whole seconds, then the remaining microseconds: 1500000 becomes 1 and 500000.
    store64(out + 16, ts_us / 1000000);
    store32(out + 24, static_cast<uint32_t>(ts_us % 1000000));
    store32(out + 28, static_cast<uint32_t>(r.status));
    store32(out + 32, r.length);
    store32(out + 36, r.data_length);
    if (r.setup)
        std::memcpy(out + 40, r.setup, 8);
}

void capture_event_header(uint8_t kind, uint8_t step, int32_t a, int32_t b, uint8_t *out)
{
    out[0] = kind;
    out[1] = step;
    out[2] = 0;
    out[3] = 0;
    store32(out + 4, static_cast<uint32_t>(a));
    store32(out + 8, static_cast<uint32_t>(b));
}

capture_block_kind capture_classify_block(const uint8_t *bytes, int32_t count)
{
    // Starts as CAPTURE_UP_OTHER with the byte count, so each early return below already describes
    // an unrecognised block.
    capture_block_kind k;
    k.data_length = count;
    if (count <= 0 || !bytes)
        return k;
    // EOT counts only when it stands alone; a longer block starting with 0x04 stays
    // CAPTURE_UP_OTHER.
    if (count == 1 && bytes[0] == 0x04) {
        k.step = CAPTURE_UP_EOT;
        return k;
    }
    if (bytes[0] == 0x18) {
        k.step = CAPTURE_UP_CAN;
        return k;
    }
    // A frame is 3 leading bytes, the data and 2 trailing ones, so 133 or 1029 in all. The number
    // is followed by its complement: 05 FA passes, as their XOR is FF. The trailing two are not
    // checked here.
    const int32_t data = bytes[0] == 0x01 ? 128 : bytes[0] == 0x02 ? 1024 : 0;
    if (data == 0 || count != data + 5 || static_cast<uint8_t>(bytes[1] ^ bytes[2]) != 0xFF)
        return k;
    k.block = bytes[1];
    k.data_length = data;
    if (bytes[1] != 0) {
        k.step = CAPTURE_UP_BLOCK;
    } else {
        // Block 0 names the file; the closing one is empty.
        k.step = bytes[3] == 0 ? CAPTURE_UP_CLOSE : CAPTURE_UP_HEADER;
    }
    return k;
}

namespace
{
// Calls fn(code, value, length) for each option of a block body from `at`,
// up to the end-of-options mark or the first option that does not fit.
template <typename Fn> void for_each_option(const uint8_t *body, size_t length, size_t at, Fn fn)
{
    while (at + 4 <= length) {
        const uint16_t code = load16(body + at);
        const uint16_t olen = load16(body + at + 2);
        // Checked before the call, so `fn` can read all `olen` bytes of its value.
        if (code == 0 || at + 4 + olen > length)
            break;
        fn(code, body + at + 4, olen);
        at += 4 + ((olen + 3u) & ~3u);
    }
}
} // namespace

// A file cut off after its section header still succeeds, with `truncated` set and the whole
// blocks before the cut kept. On false, `out` may be partly filled.
bool capture_parse(const std::vector<uint8_t> &bytes, capture_file &out, std::string &error)
{
    out = capture_file{};
    size_t at = 0;
    bool section = false;
    while (at < bytes.size()) {
        // The smallest block is 12 bytes: its type and two lengths.
        if (bytes.size() - at < 12) {
            out.truncated = true;
            break;
        }
        const uint32_t type = load32(&bytes[at]);
        const uint32_t length = load32(&bytes[at + 4]);
        // Comparing with the bytes left, instead of adding to `at`, can't overflow. A well-formed
        // length that runs past the end means a cut file once a section was seen; before that, or
        // when malformed, it is an error.
        if (length < 12 || length % 4 || length > bytes.size() - at) {
            if (length >= 12 && length % 4 == 0 && section) {
                out.truncated = true;
                break;
            }
            error = "bad block length at offset " + std::to_string(at);
            return false;
        }
        if (load32(&bytes[at + length - 4]) != length) {
            error = "block lengths differ at offset " + std::to_string(at);
            return false;
        }
        const uint8_t *body = &bytes[at + 8];
        const size_t body_length = length - 12;
        if (!section) {
            if (type != PCAPNG_SHB || body_length < 16 || load32(body) != PCAPNG_BYTE_ORDER) {
                error = "not a little-endian pcapng file";
                return false;
            }
            section = true;
            // Options after magic, version and section length.
            for_each_option(body, body_length, 16,
                            [&](uint16_t code, const uint8_t *v, uint16_t n) {
                                if (code == 4)
                                    out.application.assign(reinterpret_cast<const char *>(v), n);
                            });
        } else if (type == PCAPNG_SHB) {
            error = "more than one section";
            return false;
        } else if (type == PCAPNG_IDB && body_length >= 8) {
            // An interface's number is its position in this list, so its block must come before
            // the packets that name it.
            out.linktypes.push_back(load16(body));
        } else if (type == PCAPNG_EPB && body_length >= 20) {
            capture_packet p;
            p.interface = load32(body);
            p.ts_us = static_cast<uint64_t>(load32(body + 4)) << 32 | load32(body + 8);
            const uint32_t captured = load32(body + 12);
            // The bound must hold before the copy below, since the count comes from the file.
            if (captured > body_length - 20 || p.interface >= out.linktypes.size()) {
                error = "bad packet block at offset " + std::to_string(at);
                return false;
            }
            p.data.assign(body + 20, body + 20 + captured);
            out.packets.push_back(std::move(p));
        } else if (type == PCAPNG_ISB && body_length >= 12) {
            for_each_option(
                body, body_length, 12, [&](uint16_t code, const uint8_t *v, uint16_t n) {
                    // Counts add up over all the statistics blocks.
                    if (code == 5 && n == 8)
                        out.dropped += load32(v) | static_cast<uint64_t>(load32(v + 4)) << 32;
                });
        }
        // Block types not handled above, or too short for their fields, are passed over.
        at += length;
    }
    if (!section) {
        error = "empty file";
        return false;
    }
    return true;
}

bool capture_read_usbmon(const std::vector<uint8_t> &packet, capture_usb_view &out)
{
    if (packet.size() < CAPTURE_USBMON_HEADER)
        return false;
    const uint8_t *p = packet.data();
    out.id = load32(p) | static_cast<uint64_t>(load32(p + 4)) << 32;
    out.type = static_cast<char>(p[8]);
    out.xfer = p[9];
    out.endpoint = p[10];
    out.device = p[11];
    out.bus = load16(p + 12);
    out.status = static_cast<int32_t>(load32(p + 28));
    out.length = load32(p + 32);
    const uint32_t captured = load32(p + 36);
    // The header's count is checked against the packet's real size before the copy; bytes beyond
    // it are ignored.
    if (captured > packet.size() - CAPTURE_USBMON_HEADER)
        return false;
    std::memcpy(out.setup, p + 40, 8);
    out.data.assign(p + CAPTURE_USBMON_HEADER, p + CAPTURE_USBMON_HEADER + captured);
    return true;
}

bool capture_read_event(const std::vector<uint8_t> &packet, capture_event_view &out)
{
    if (packet.size() < CAPTURE_EVENT_HEADER)
        return false;
    const uint8_t *p = packet.data();
    out.kind = p[0];
    out.step = p[1];
    out.a = static_cast<int32_t>(load32(p + 4));
    out.b = static_cast<int32_t>(load32(p + 8));
    // The header has no length for these bytes: they are whatever remains of the packet, possibly
    // none.
    out.bytes.assign(p + CAPTURE_EVENT_HEADER, p + packet.size());
    return true;
}

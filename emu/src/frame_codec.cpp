// The command frame as the reader's firmware parses and builds it.
#include "vantrel_emu.h"

#include <stdexcept>

namespace vantrel_emu
{

// Wraps a command byte and payload between 0x5A and 0xA5 with a low-byte-first 16-bit length, and
// unwraps a message only when markers and length match exactly.
Bytes encode_frame(std::uint8_t cmd, const Bytes &payload)
{
    if (payload.size() > 0xFFFF)
        throw std::invalid_argument("vantrel-emu: frame payload over 65535 bytes");
    Bytes f;
    f.reserve(payload.size() + 5);
    f.push_back(0x5A);
    f.push_back(cmd);
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0xA5);
    return f;
}

Bytes stream_frame(std::size_t size)
{
    Bytes payload(size);
    // Values wrap at 256: k = 37 gives 260, stored as 4.
    for (std::size_t k = 0; k < size; k++)
        payload[k] = static_cast<std::uint8_t>(k * 7 + 1);
    return encode_frame(0x21, payload);
}

std::optional<Frame> decode_frame(const Bytes &m)
{
    // The size test comes first, so front() never runs on an empty message.
    if (m.size() < 5 || m.front() != 0x5A || m.back() != 0xA5)
        return std::nullopt;
    // Bytes 2C 01 give 300, requiring 305 in total.
    const std::size_t n = static_cast<std::size_t>(m[2] | m[3] << 8);
    if (m.size() != n + 5)
        return std::nullopt;
    return Frame{m[1], Bytes(m.begin() + 4, m.end() - 1)};
}

} // namespace vantrel_emu

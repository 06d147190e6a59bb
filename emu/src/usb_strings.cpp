/*
 * Keeps the serial number set for each product ID, with one fallback for the rest, and builds the
 * USB string descriptors that report it along with the manufacturer and product names.
 */
#include "usb_strings.h"

#include <stdexcept>

namespace vantrel_emu
{

namespace
{

const char kProductRun[] = "Emulated RFID reader";
const char kProductBoot[] = "Emulated RFID reader boot loader";
// 2 + 2 * 126 = 254 still fits the descriptor's length byte; 127 characters would need 256.
constexpr std::size_t kMaxSerial = 126; // a string descriptor holds 255 bytes

} // namespace

void SerialNumbers::set(std::uint16_t pid, const std::string &serial)
{
    if (serial.size() > kMaxSerial)
        throw std::invalid_argument("vantrel-emu: a serial number has at most 126 characters");
    if (pid == 0) {
        all_ = serial;
        own_.clear();
    } else {
        own_[pid] = serial;
    }
}

std::string SerialNumbers::of(std::uint16_t pid) const
{
    const auto own = own_.find(pid);
    // An empty serial set for this very pid still wins over the common one, so that product ID has
    // none.
    return own != own_.end() ? own->second : all_;
}

std::optional<Bytes> string_descriptor(std::uint8_t index, const char *manufacturer,
                                       std::uint16_t pid, const std::string &serial)
{
    if (index == 0)
        return Bytes{4, 3, 0x09, 0x04}; // US English only
    std::string text;
    if (index == 1)
        text = manufacturer;
    else if (index == 2)
        text = pid == kPidBoot ? kProductBoot : kProductRun;
    else if (index == kSerialIndex && !serial.empty())
        text = serial;
    else
        return std::nullopt;
    // "AB" gives 6, 3, 0x41, 0, 0x42, 0.
    Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) { // each byte one UTF-16 code unit, whatever it is
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

} // namespace vantrel_emu

// The reader's USB strings, whatever transport carries it: the serial numbers
// set for its product IDs and the string descriptors it answers with.
#pragma once

#include "vantrel_emu.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vantrel_emu
{

// The index of the serial number string, in the device descriptor (0 there:
// none) and in GET_DESCRIPTOR requests.
constexpr std::uint8_t kSerialIndex = 3;

// The serial numbers of Transport::set_serial.  No lock of its own: the
// transport's guards it.
class SerialNumbers
{
  public:
    // The serial number under pid (0: under every product ID without one of
    // its own, and forgets those); empty: none.  Any bytes, each one UTF-16
    // code unit; throws std::invalid_argument beyond 126 (a string descriptor
    // holds 255 bytes).
    void set(std::uint16_t pid, const std::string &serial);
    std::string of(std::uint16_t pid) const; // empty: none

  private:
    std::string all_;
    std::map<std::uint16_t, std::string> own_;
};

// String descriptor `index` of the reader plugged under pid with serial
// (empty: none) and manufacturer as string 1; nullopt for an index it has no
// string for.
std::optional<Bytes> string_descriptor(std::uint8_t index, const char *manufacturer,
                                       std::uint16_t pid, const std::string &serial);

} // namespace vantrel_emu

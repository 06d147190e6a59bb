// Replay of a capture file: the emulated reader plays the device's side of a
// session the library recorded (wcid_capture_start, VANTREL_CAPTURE), so a
// host under test meets what the customer's library met.
//
// From the capture it takes the identities the reader was opened under, the
// packets it sent on 0x81 and 0x82 (zero-length ones included), the halts
// that failed the host's transfers with a stall, and the unplugs (a link
// that closed because the reader went away) with the time until the reader
// came back.  It then plays them in the capture's order on a Device of its
// own: each OUT transfer the host made in the capture is waited for, and the
// IN packets that followed it go to the host only once it came.  An OUT
// transfer that differs from the capture's (another endpoint or other bytes),
// or none within the wait, is a departure: it is reported and the replay
// stops there, the reader staying attached and silent.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantrel_emu.h"

namespace vantrel_emu
{

class Replay
{
  public:
    // Reads the capture; throws std::runtime_error when it is not one or
    // holds no connection of the reader.
    explicit Replay(const std::string &path, milliseconds out_wait = milliseconds(10000));
    ~Replay();
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    // The product ID the reader first opened under in the capture.
    std::uint16_t first_pid() const;
    // Plays the capture from a thread of its own.
    void start();
    // Waits until the whole capture was played or the host departed.
    bool wait_done(milliseconds timeout) const;
    // One line for each departure; empty while the host follows the capture.
    std::vector<std::string> departures() const;
    // OUT transfers of the capture, and how many of them the host matched.
    std::size_t outs_expected() const;
    std::size_t outs_matched() const;
    Device &device();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vantrel_emu

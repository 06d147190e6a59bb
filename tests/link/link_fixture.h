// Shared fixture of the link tests: the library's USB link, through the real
// libusb, against the emulated reader in the same process (the helpers that
// need no emulated bus are in link_common.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_common.h"
#include "vantrel_emu.h"

namespace link_test
{

// How long an emulated reader stays away when it restarts.  Its return is a
// uevent, and umockdev aborts the process when a uevent races with the library
// closing its libusb context; the library closes within milliseconds, but a
// sanitizer build on a loaded machine needs room.
constexpr ms kRebootDelay = 700ms;

// A run-mode reader with that restart delay.
inline vantrel_emu::Reader::Options run_mode_reader()
{
    vantrel_emu::Reader::Options opt;
    opt.reboot_delay = kRebootDelay;
    return opt;
}

// Keeps a device sending `message` (as one message on `ep`) from a thread of
// its own, a few packets ahead of the bus, until stop() or destruction.  The
// device's pacing sets the rate.
class Stream
{
  public:
    Stream(vantrel_emu::Device &dev, Bytes message, uint8_t ep = vantrel_emu::kEpDataIn);
    ~Stream() { stop(); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    void stop();

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits until the library holds the reader back by the bus: at least
// `at_least` packets taken off the IN endpoints `eps`, then none more over
// 300 ms, and no receive transfer pending on them.  On the emulated bus a ring
// may run dry for a moment while packets flow, so a dry ring alone says
// nothing.  Returns the packets taken, or 0 when that did not happen within
// `timeout`.
uint64_t wait_held_back(vantrel_emu::Device &dev, std::initializer_list<uint8_t> eps,
                        uint64_t at_least, ms timeout);

// Starts the manager with the forwarding callbacks and stops it at the end.
class LinkTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the library's manager thread.
    void start_link();
    // Waits until the library has the reader open with its receive rings full.
    void wait_connected(vantrel_emu::Device &dev, uint16_t pid);
    // Unplugs `dev`, waits until the library has closed it, and plugs it in
    // again as `pid`.  The wait matters: the library exits its libusb context
    // on close, and umockdev aborts the process when a uevent races with the
    // closing of that context's udev monitor.
    void replug(vantrel_emu::Device &dev, uint16_t pid);
    // Waits for the link state to become `state`.
    static bool wait_state(int32_t state, ms timeout);

    size_t log_mark_ = 0;
};

} // namespace link_test

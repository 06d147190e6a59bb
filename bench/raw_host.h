// A host for the reader written straight on libusb, without the library: the
// yardstick the versus-raw benchmark holds the library against.  It does the
// library's job the plain way: its own context and manager thread that
// handles events, a hotplug callback (or a 500 ms poll where libusb has no
// hotplug), 100 bulk IN transfers of 64 bytes pending on 0x81 and on 0x82,
// data-channel messages joined from packets and checked as command frames,
// synchronous writes in 512-byte chunks with a 30 ms timeout, and a YMODEM
// sender of its own (header, 1024-byte blocks, EOT, closing header, CRC-16)
// that pauses 10 ms after every chunk, as the boot loader needs, and waits
// for each reply on a condition variable.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace raw_host
{

// One well-formed frame from the reader: command byte and payload.
using FrameFn = void (*)(std::uint8_t type, const std::uint8_t *data, std::int32_t length);

class RawHost
{
  public:
    explicit RawHost(FrameFn on_frame) : on_frame_(on_frame) {}
    ~RawHost() { stop(); }
    RawHost(const RawHost &) = delete;
    RawHost &operator=(const RawHost &) = delete;

    // Creates the context, watches for the reader and starts the manager
    // thread.  False when libusb can't be set up.
    bool start();
    // Closes the reader if open, ends the thread and the context.
    void stop();
    // True when the reader's arrival and removal come from libusb's hotplug
    // callback (false: a 500 ms poll of the device list).
    bool hotplug() const { return hotplug_; }

    // -1 while no reader is open, else the product ID it was opened under.
    std::int32_t state() const { return state_; }
    // Readers closed since construction (counted once the handle is closed).
    std::uint64_t closes() const { return closes_; }
    std::uint64_t debug_packets() const { return debug_packets_; }

    // One command frame, written as one transfer (a zero-length packet after
    // it when its length is a multiple of 64), at least 10 ms after the
    // previous write's last chunk.  Returns the frame
    // length or -1.
    std::int32_t command(std::uint8_t cmd, const std::uint8_t *payload, std::uint32_t length);

    // Sends an image to the boot loader (the reader must be open under
    // 0x2330, its opening 'C' received or on its way).  progress(bytes
    // acknowledged) is called with 0 at the start and after every
    // acknowledged data block.  True when the closing header was
    // acknowledged.
    bool firmware(const char *name, const std::uint8_t *image, std::uint32_t size,
                  const std::function<void(std::uint32_t)> &progress);

  private:
    static int LIBUSB_CALL on_hotplug(libusb_context *ctx, libusb_device *dev,
                                      libusb_hotplug_event event, void *user);
    static void LIBUSB_CALL on_data(libusb_transfer *t);
    static void LIBUSB_CALL on_debug(libusb_transfer *t);

    void run();
    void open(libusb_device *dev);
    void poll_open();
    void close();
    // A transfer's completion is done with: back on the bus, or off it.
    void settle(libusb_transfer *t);
    void packet(const std::uint8_t *bytes, int n);
    void message();
    bool write(unsigned char endpoint, const std::uint8_t *data, int length, bool pause,
               bool end_message);
    // YMODEM: one block (or EOT) out, the reply back; retried on NAK or silence.
    int exchange(const std::uint8_t *block, int length, int timeout_ms, std::uint8_t *reply);
    int wait_reply(std::uint8_t *out, int timeout_ms);
    void clear_reply();

    FrameFn on_frame_;
    libusb_context *ctx_ = nullptr;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplug_handle_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};

    // Set by the hotplug callback (on whichever thread handles events),
    // taken by the manager thread.
    std::mutex arrival_mutex_;
    libusb_device *arrived_ = nullptr;

    std::atomic<libusb_device *> dev_{nullptr};
    std::atomic<bool> want_close_{false};
    std::mutex write_mutex_; // writers, and the manager while it closes
    // Every write starts at least 10 ms after the previous write's last
    // chunk, as the reader's firmware expects of any host.
    std::chrono::steady_clock::time_point pause_end_;
    libusb_device_handle *handle_ = nullptr;
    std::atomic<std::int32_t> state_{-1};
    std::atomic<std::uint64_t> closes_{0};
    std::atomic<std::uint64_t> debug_packets_{0};

    std::vector<libusb_transfer *> ring_;
    std::atomic<int> on_bus_{0};
    std::atomic<bool> draining_{false};

    // The data-channel message being joined; completions never overlap.
    std::vector<std::uint8_t> msg_ = std::vector<std::uint8_t>(65536);
    int msg_len_ = 0;
    bool msg_overflow_ = false;

    // The boot loader's latest reply.
    std::mutex reply_mutex_;
    std::condition_variable reply_cv_;
    std::uint8_t reply_[64] = {};
    int reply_len_ = -1; // -1: none
};

// The least time an update of an image of size bytes takes, in seconds, for
// this host and the library alike: 10 ms after every 512-byte chunk of the
// header, the data blocks, the EOT and the closing header.
double update_floor_s(std::size_t size);

} // namespace raw_host

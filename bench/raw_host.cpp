/*
 * Runs a USB reader on libusb from one manager thread, with commands and firmware updates sent
 * from the callers' threads. run() opens the device, handles events and closes it; hotplug and
 * transfer callbacks only leave flags, counts or a parked device for it. Incoming packets pass
 * from on_data() through packet() to message(), which hands frames to the callback or, under the
 * boot loader's product ID, stores a reply for exchange() to wait on. Callbacks can run on any
 * thread that handles events, a writer's included, so shared state is atomic or behind one of
 * three mutexes, apart from the message being joined.
 */
#include "raw_host.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace raw_host
{

namespace
{

using namespace std::chrono_literals;

constexpr std::uint16_t kVid = 0x2E3C;
constexpr std::uint16_t kPidBoot = 0x2330;
constexpr std::uint16_t kPidRun1 = 0x2331;
constexpr std::uint16_t kPidRun2 = 0x2332;
constexpr unsigned char kEpDataOut = 0x01;
constexpr unsigned char kEpDataIn = 0x81;
constexpr unsigned char kEpDebugIn = 0x82;
constexpr int kRing = 100; // transfers per IN endpoint
constexpr int kPacket = 64;
constexpr int kChunk = 512;
constexpr unsigned kChunkTimeoutMs = 30;
constexpr auto kChunkPause = 10ms;
constexpr auto kPoll = 500ms; // without hotplug

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kCan = 0x18, kC = 0x43;
constexpr int kTries = 5;
constexpr int kReplyWaitMs = 500;
constexpr int kHeaderWaitMs = 3000;

bool reader_pid(std::uint16_t pid)
{
    return pid == kPidBoot || pid == kPidRun1 || pid == kPidRun2;
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0), one table lookup a byte.
std::array<std::uint16_t, 256> crc_table()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the CRC of its index as a single byte. For i = 1, c starts at 0x0100,
        // seven shifts bring it to 0x8000, and the eighth shifts the top bit out and leaves
        // 0x1021.
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        t[i] = c;
    }
    return t;
}

std::uint16_t crc16(const std::uint8_t *p, std::size_t n)
{
    // Built by the first call; C++ makes concurrent first calls wait for it.
    static const std::array<std::uint16_t, 256> table = crc_table();
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

// A YMODEM block: start byte, number, its complement, the field zero-padded
// to 128 or 1024 bytes, CRC high byte first.
int build_block(std::uint8_t *out, std::uint8_t number, const std::uint8_t *data, std::size_t n,
                std::size_t field)
{
    // The start byte tells the receiver the field size. The caller keeps n within field and gives
    // out room for field + 5 bytes, 133 or 1029.
    out[0] = field == 1024 ? kStx : kSoh;
    out[1] = number;
    out[2] = static_cast<std::uint8_t>(~number);
    std::memset(out + 3, 0, field);
    if (n > 0)
        std::memcpy(out + 3, data, n);
    // The CRC covers the padding too, so the field must be zeroed and filled before this.
    const std::uint16_t crc = crc16(out + 3, field);
    out[3 + field] = static_cast<std::uint8_t>(crc >> 8);
    out[4 + field] = static_cast<std::uint8_t>(crc & 0xFF);
    return static_cast<int>(field + 5);
}

} // namespace

bool RawHost::start()
{
    // A non-null context marks a started host, so a second start() changes nothing.
    if (ctx_)
        return true;
    if (libusb_init(&ctx_) != 0) {
        ctx_ = nullptr;
        return false;
    }
    // Both flags are still set after an earlier stop(); they must be cleared before the new thread
    // reads them.
    stopping_ = false;
    ended_ = false;
    hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (hotplug_) {
        // Enumerate: a reader already plugged in is reported at once.
        const int rc = libusb_hotplug_register_callback(
            ctx_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, kVid, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            on_hotplug, this, &hotplug_handle_);
        // If registration fails, run() falls back to polling the device list.
        hotplug_ = rc == LIBUSB_SUCCESS;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void RawHost::stop()
{
    if (!ctx_)
        return;
    stopping_ = true;
    // A wake-up taken by a writer's event handling is not lost: keep waking
    // until the thread is out.
    while (!ended_) {
        libusb_interrupt_event_handler(ctx_);
        std::this_thread::sleep_for(1ms);
    }
    // The order matters from here: the thread has closed the reader by the time it ends, and the
    // callback and any parked device must be gone before the context is.
    thread_.join();
    if (hotplug_)
        libusb_hotplug_deregister_callback(ctx_, hotplug_handle_);
    {
        std::lock_guard<std::mutex> lock(arrival_mutex_);
        // An arrival that run() did not take still holds the reference from on_hotplug().
        if (arrived_)
            libusb_unref_device(arrived_);
        arrived_ = nullptr;
    }
    libusb_exit(ctx_);
    ctx_ = nullptr;
}

int LIBUSB_CALL RawHost::on_hotplug(libusb_context *, libusb_device *dev,
                                    libusb_hotplug_event event, void *user)
{
    auto *self = static_cast<RawHost *>(user);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        std::lock_guard<std::mutex> lock(self->arrival_mutex_);
        // The slot holds one device, and its reference keeps the device valid until run() takes
        // it. The registration matches on vendor alone; open() checks the product ID.
        if (!self->arrived_)
            self->arrived_ = libusb_ref_device(dev);
    } else if (dev == self->dev_.load()) {
        // Only a request: close() handles events itself, so it can't run inside a callback that
        // event handling has called.
        self->want_close_ = true;
    }
    return 0; // stay registered
}

void RawHost::run()
{
    while (!stopping_) {
        if (!dev_) {
            libusb_device *arrived = nullptr;
            {
                // The swap moves the reference to this thread and empties the slot, so the slow
                // open runs without the lock.
                std::lock_guard<std::mutex> lock(arrival_mutex_);
                std::swap(arrived, arrived_);
            }
            if (arrived) {
                open(arrived);
                libusb_unref_device(arrived);
            } else if (!hotplug_) {
                poll_open();
            }
        }
        if (dev_ && want_close_)
            close();
        // Arrivals, removals and failed transfers all end a pass of event
        // handling; without hotplug the pass is the poll period.
        timeval tv{60, 0};
        // With no reader open and no hotplug, no event announces a new device, so the wait shrinks
        // from 60 s to 500,000 microseconds.
        if (!hotplug_ && !dev_)
            tv = timeval{0, static_cast<suseconds_t>(kPoll.count() * 1000)};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    if (dev_)
        close();
    // Must stay last: stop() keeps waking the thread until it sees this, then joins.
    ended_ = true;
}

void RawHost::poll_open()
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    // A successful open() sets dev_, which ends the loop; a matching device that fails to open
    // lets the search go on.
    for (ssize_t i = 0; i < n && !dev_; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVid &&
            reader_pid(d.idProduct))
            open(list[i]);
    }
    // Freeing the list also drops its device references; open() has taken its own for the device
    // it keeps.
    if (n >= 0)
        libusb_free_device_list(list, 1);
}

void RawHost::open(libusb_device *dev)
{
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0 || d.idVendor != kVid ||
        !reader_pid(d.idProduct))
        return;
    libusb_device_handle *h = nullptr;
    if (libusb_open(dev, &h) != 0)
        return;
    if (libusb_claim_interface(h, 0) != 0) {
        libusb_close(h);
        return;
    }
    // Drops a request left over from an earlier device, which would otherwise close this one at
    // once.
    want_close_ = false;
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        handle_ = h;
    }
    dev_ = libusb_ref_device(dev);
    msg_len_ = 0;
    msg_overflow_ = false;
    // Old replies are cleared before any transfer is submitted; doing it later could throw away
    // the boot loader's opening 'C'.
    clear_reply();
    draining_ = false;
    // Set before the transfers go out, because message() uses it to tell boot replies from command
    // frames.
    state_ = d.idProduct;
    for (unsigned char ep : {kEpDataIn, kEpDebugIn}) {
        for (int i = 0; i < kRing; ++i) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            auto *buf = static_cast<unsigned char *>(std::malloc(kPacket));
            // When memory runs out, this endpoint makes do with the transfers it already has. Both
            // free calls accept null.
            if (!t || !buf) {
                std::free(buf);
                libusb_free_transfer(t);
                break;
            }
            libusb_fill_bulk_transfer(t, h, ep, buf, kPacket, ep == kEpDataIn ? on_data : on_debug,
                                      this, 0);
            // Entered even if the submit below fails, so that close() frees it.
            ring_.push_back(t);
            // Counted before the submit: the transfer may complete on a writer's thread at once,
            // and settle() would then subtract first.
            on_bus_++;
            if (libusb_submit_transfer(t) != 0)
                on_bus_--;
        }
    }
}

void RawHost::close()
{
    state_ = -1;
    // From here settle() takes finished transfers off the bus instead of resubmitting them.
    draining_ = true;
    // After an unplug every transfer ends by itself: collect what has ended
    // first, and cancel only when a pass brings nothing back.  Cancel on
    // every such pass: a completion running on a writer's thread may have
    // resubmitted after the first cancel.  One pass reaps only a few dozen
    // transfers.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (on_bus_ > 0 && std::chrono::steady_clock::now() < deadline) {
        const int before = on_bus_;
        timeval now{0, 0};
        libusb_handle_events_timeout_completed(ctx_, &now, nullptr);
        if (on_bus_ < before)
            continue;
        // Transfers that have already ended just return an error from the cancel, which is
        // ignored.
        for (libusb_transfer *t : ring_)
            libusb_cancel_transfer(t);
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    // Memory is freed only when nothing is pending, as libusb may still write into a transfer it
    // holds. After the 10 s deadline the remaining ones are left allocated.
    if (on_bus_ == 0) {
        for (libusb_transfer *t : ring_) {
            std::free(t->buffer);
            libusb_free_transfer(t);
        }
    } else {
        std::fprintf(stderr, "raw host: %d transfers never came back\n", on_bus_.load());
    }
    ring_.clear();
    {
        // Waits for a write in progress to finish; later writes find a null handle and return
        // false.
        std::lock_guard<std::mutex> lock(write_mutex_);
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }
    libusb_unref_device(dev_.exchange(nullptr));
    want_close_ = false;
    closes_++;
}

void RawHost::settle(libusb_transfer *t)
{
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
        want_close_ = true;
    } else if (!draining_ && t->status != LIBUSB_TRANSFER_CANCELLED) {
        // Completed, or a bus error (the emulated bus has none here): back on the bus.
        if (libusb_submit_transfer(t) == 0)
            return;
    }
    // Reached when the device is gone, the transfer was cancelled, the reader is closing or the
    // resubmit failed. A resubmitted transfer returns above and keeps its place in the count.
    on_bus_--;
}

void LIBUSB_CALL RawHost::on_data(libusb_transfer *t)
{
    auto *self = static_cast<RawHost *>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED)
        self->packet(t->buffer, std::clamp(t->actual_length, 0, kPacket));
    // Comes after packet(), since resubmitting gives the buffer back to libusb.
    self->settle(t);
}

void LIBUSB_CALL RawHost::on_debug(libusb_transfer *t)
{
    auto *self = static_cast<RawHost *>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length > 0)
        self->debug_packets_++;
    self->settle(t);
}

// A message ends with the first packet shorter than 64 bytes.
void RawHost::packet(const std::uint8_t *bytes, int n)
{
    if (n > 0) {
        // Once a message outgrows the buffer, its remaining packets are skipped too, so no
        // truncated message gets through.
        if (!msg_overflow_ && msg_len_ + n <= static_cast<int>(msg_.size())) {
            std::memcpy(msg_.data() + msg_len_, bytes, static_cast<std::size_t>(n));
            msg_len_ += n;
        } else {
            msg_overflow_ = true;
        }
    }
    // A 150-byte message arrives as 64, 64 and 22 bytes; a 128-byte one needs an empty third
    // packet to end it.
    if (n < kPacket) {
        if (!msg_overflow_)
            message();
        msg_len_ = 0;
        msg_overflow_ = false;
    }
}

void RawHost::message()
{
    const std::uint8_t *m = msg_.data();
    const int n = msg_len_;
    if (state_ == kPidBoot) {
        // reply_ holds 64 bytes; a longer message is dropped.
        if (n > 64)
            return;
        std::lock_guard<std::mutex> lock(reply_mutex_);
        std::memcpy(reply_, m, static_cast<std::size_t>(n));
        // A newer reply replaces one not yet taken. An empty message stores 0, which wait_reply()
        // does not count as a reply.
        reply_len_ = n;
        reply_cv_.notify_all();
        return;
    }
    // 5A, command, length (LE), payload, A5; the reboot command is not passed on.
    if (n < 5 || m[0] != 0x5A || m[n - 1] != 0xA5 || (m[2] | m[3] << 8) + 5 != n || m[1] == 0x40)
        return;
    // For 5A 10 02 00 AA BB A5, n is 7 and the length field 2, so the callback gets command 10 and
    // two bytes. The pointer leads into msg_, which the next message overwrites, so the data must
    // be used or copied before returning.
    on_frame_(m[1], m + 4, n - 5);
}

bool RawHost::write(unsigned char endpoint, const std::uint8_t *data, int length, bool pause,
                    bool end_message)
{
    // Held for the whole write, pauses included, so chunks of two writers can't mix and close()
    // can't take the handle away midway.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!handle_)
        return false;
    std::this_thread::sleep_until(pause_end_);
    // A 1029-byte block goes out as 512, 512 and 5 bytes.
    for (int at = 0; at < length;) {
        const int chunk = std::min(kChunk, length - at);
        int done = 0;
        const int rc =
            libusb_bulk_transfer(handle_, endpoint, const_cast<std::uint8_t *>(data + at), chunk,
                                 &done, kChunkTimeoutMs);
        if (rc != 0 || done != chunk)
            return false;
        at += chunk;
        // Recorded even when pause is false, so the next write still keeps its distance from this
        // chunk.
        pause_end_ = std::chrono::steady_clock::now() + kChunkPause;
        if (pause)
            std::this_thread::sleep_for(kChunkPause);
    }
    // A 59-byte payload makes a 64-byte frame, whose full last packet would not mark the end by
    // itself.
    if (end_message && length % kPacket == 0) {
        int done = 0;
        if (libusb_bulk_transfer(handle_, endpoint, nullptr, 0, &done, kChunkTimeoutMs) != 0)
            return false;
    }
    return true;
}

std::int32_t RawHost::command(std::uint8_t cmd, const std::uint8_t *payload, std::uint32_t length)
{
    // Limits the whole frame to 65,535 bytes, which also keeps the payload length within its two
    // bytes.
    if (length > 0xFFFF - 5)
        return -1;
    std::vector<std::uint8_t> f(length + 5);
    f[0] = 0x5A;
    f[1] = cmd;
    // Low byte first: a length of 300 (0x012C) is sent as 2C 01.
    f[2] = static_cast<std::uint8_t>(length & 0xFF);
    f[3] = static_cast<std::uint8_t>(length >> 8);
    if (length > 0)
        std::memcpy(f.data() + 4, payload, length);
    f[4 + length] = 0xA5;
    return write(kEpDataOut, f.data(), static_cast<int>(f.size()), false, true)
               ? static_cast<std::int32_t>(f.size())
               : -1;
}

void RawHost::clear_reply()
{
    std::lock_guard<std::mutex> lock(reply_mutex_);
    reply_len_ = -1;
}

// Takes the latest reply, waiting for one; its length, or -1 on silence.
int RawHost::wait_reply(std::uint8_t *out, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(reply_mutex_);
    if (!reply_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return reply_len_ >= 1; }))
        return -1;
    // The caller's buffer must have room for 64 bytes, the longest reply stored.
    const int n = reply_len_;
    std::memcpy(out, reply_, static_cast<std::size_t>(n));
    // Marks the reply as taken, so the next wait needs a new one.
    reply_len_ = -1;
    return n;
}

int RawHost::exchange(const std::uint8_t *block, int length, int timeout_ms, std::uint8_t *reply)
{
    // With a 500 ms timeout, a silent boot loader is given up after five sends, about 2.5 s plus
    // the writes. CAN or a failed write ends it at once.
    for (int tries = 0; tries < kTries; ++tries) {
        // A reply can only answer what is sent from here on.
        clear_reply();
        if (!write(kEpDataOut, block, length, true, false))
            return -1;
        const int n = wait_reply(reply, timeout_ms);
        if (n >= 1 && reply[0] == kCan)
            return -1;
        if (n >= 1 && reply[0] == kAck)
            return n;
        // NAK or silence: the same block again.
    }
    return -1;
}

bool RawHost::firmware(const char *name, const std::uint8_t *image, std::uint32_t size,
                       const std::function<void(std::uint32_t)> &progress)
{
    if (state_ != kPidBoot)
        return false;
    progress(0);
    std::uint8_t reply[64];
    // The boot loader opens with 'C'.
    const int n = wait_reply(reply, kHeaderWaitMs);
    if (n < 1 || reply[0] != kC)
        return false;

    std::uint8_t block[1024 + 5];
    std::uint8_t field[128] = {};
    const int name_len = std::snprintf(reinterpret_cast<char *>(field), sizeof field, "%s", name);
    // The size follows the name's terminating zero as decimal text: with "fw.bin" the digits start
    // at field[7]. The zeroed array supplies the rest.
    std::snprintf(reinterpret_cast<char *>(field) + name_len + 1,
                  sizeof field - static_cast<std::size_t>(name_len) - 1, "%u", size);
    int len = build_block(block, 0, field, sizeof field, 128);
    int r = exchange(block, len, kHeaderWaitMs, reply);
    // ACK and 'C' must come in one message, since exchange() returns only the message that begins
    // with ACK.
    if (r < 2 || reply[1] != kC)
        return false;

    // Data blocks count from 1, and the byte wraps from 255 to 0 on long images.
    std::uint8_t number = 1;
    for (std::uint32_t sent = 0; sent < size; ++number) {
        // An image of 2100 bytes goes out as 1024, 1024 and 52 bytes, the last in a 128-byte
        // field. A tail of 129 bytes or more gets a padded 1024-byte field.
        const std::size_t chunk = std::min<std::size_t>(1024, size - sent);
        len = build_block(block, number, image + sent, chunk, chunk > 128 ? 1024 : 128);
        if (exchange(block, len, kReplyWaitMs, reply) < 1)
            return false;
        sent += static_cast<std::uint32_t>(chunk);
        progress(sent);
    }

    // EOT is one bare byte, with no number or CRC.
    block[0] = kEot;
    r = exchange(block, 1, kReplyWaitMs, reply);
    if (r < 2 || reply[1] != kC)
        return false;
    // An all-zero block 0, with no file name, closes the session; a plain ACK is enough here.
    std::memset(field, 0, sizeof field);
    len = build_block(block, 0, field, sizeof field, 128);
    return exchange(block, len, kReplyWaitMs, reply) >= 1;
}

double update_floor_s(std::size_t size)
{
    double chunks = 3; // header, EOT, closing header: one chunk each
    for (std::size_t at = 0; at < size; at += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, size - at);
        const std::size_t block = (n > 128 ? 1024 : 128) + 5;
        // Rounds up: a 1029-byte block takes 3 chunks, a 133-byte one takes 1. For 2100 bytes that
        // is 3 + 3 + 3 + 1 = 10 chunks, or 0.1 s.
        chunks += static_cast<double>((block + kChunk - 1) / kChunk);
    }
    return chunks * std::chrono::duration<double>(kChunkPause).count();
}

} // namespace raw_host

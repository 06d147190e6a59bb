// The host's side of the emulated bus in tests: plain libusb, synchronous.
#pragma once

#include "vantrel_emu.h"

#include <libusb.h>

#include <string>
#include <thread>

namespace host_side
{

using vantrel_emu::Bytes;
using namespace std::chrono_literals;

struct Host {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    Host() { libusb_init(&ctx); }
    ~Host()
    {
        close();
        libusb_exit(ctx);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Opens 2E3C:pid and claims interface 0, trying for up to `timeout`.
    bool open(std::uint16_t pid, std::chrono::milliseconds timeout = 3000ms)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            h = libusb_open_device_with_vid_pid(ctx, vantrel_emu::kVid, pid);
            if (h && libusb_claim_interface(h, 0) == 0)
                return true;
            close();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void close()
    {
        if (h)
            libusb_close(h);
        h = nullptr;
    }

    int write(std::uint8_t ep, const Bytes &b, unsigned timeout_ms = 1000)
    {
        int n = 0;
        const int r = libusb_bulk_transfer(h, ep, const_cast<std::uint8_t *>(b.data()),
                                           static_cast<int>(b.size()), &n, timeout_ms);
        return r < 0 ? r : n;
    }

    // One message from 0x81: packets up to the first shorter than 64 bytes.
    bool read_message(Bytes &m, unsigned timeout_ms = 2000)
    {
        m.clear();
        for (;;) {
            std::uint8_t buf[64];
            int n = 0;
            if (libusb_bulk_transfer(h, vantrel_emu::kEpDataIn, buf, 64, &n, timeout_ms) != 0)
                return false;
            m.insert(m.end(), buf, buf + n);
            if (n < 64)
                return true;
        }
    }

    // Whether 2E3C:pid is in libusb's device list.
    bool listed(std::uint16_t pid)
    {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        bool found = false;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vantrel_emu::kVid &&
                d.idProduct == pid)
                found = true;
        }
        libusb_free_device_list(list, 1);
        return found;
    }
};

// The serial number of 2E3C:pid as a host reads it: the device descriptor's
// iSerialNumber, and the string at that index, without claiming anything.
struct SerialNumber {
    bool found = false; // the device opened
    int index = 0;      // iSerialNumber
    int result = 0;     // of libusb_get_string_descriptor_ascii: its length or an error
    std::string text;
};

// Tries for up to `timeout` to open the device (a plug reaches libusb's list
// through a uevent).
inline SerialNumber read_serial(Host &host, std::uint16_t pid,
                                std::chrono::milliseconds timeout = 3000ms)
{
    SerialNumber s;
    const auto until = std::chrono::steady_clock::now() + timeout;
    libusb_device_handle *h = nullptr;
    while (!(h = libusb_open_device_with_vid_pid(host.ctx, vantrel_emu::kVid, pid)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    if (!h)
        return s;
    s.found = true;
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(libusb_get_device(h), &d);
    s.index = d.iSerialNumber;
    if (s.index != 0) {
        unsigned char text[128];
        s.result = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
        if (s.result > 0)
            s.text.assign(reinterpret_cast<char *>(text), static_cast<std::size_t>(s.result));
    }
    libusb_close(h);
    return s;
}

// A YMODEM block as a sender builds it (this test's own code).
inline Bytes ymodem_block(std::uint8_t number, const Bytes &data, std::size_t field)
{
    Bytes b{static_cast<std::uint8_t>(field == 128 ? 0x01 : 0x02), number,
            static_cast<std::uint8_t>(255 - number)};
    b.insert(b.end(), data.begin(), data.end());
    b.resize(3 + field, 0);
    std::uint16_t crc = 0;
    for (std::size_t i = 3; i < 3 + field; ++i) {
        crc ^= static_cast<std::uint16_t>(b[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return b;
}

inline Bytes ymodem_header(const std::string &name, std::size_t size)
{
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    const std::string digits = std::to_string(size);
    text.insert(text.end(), digits.begin(), digits.end());
    return ymodem_block(0, text, 128);
}

// Writes a block the way the reader's host does: chunks of at most 512 bytes,
// no zero-length packet.
inline bool write_block(Host &host, const Bytes &block)
{
    for (std::size_t at = 0; at < block.size(); at += 512) {
        const Bytes chunk(block.begin() + static_cast<long>(at),
                          block.begin() + static_cast<long>(std::min(block.size(), at + 512)));
        if (host.write(vantrel_emu::kEpDataOut, chunk) != static_cast<int>(chunk.size()))
            return false;
    }
    return true;
}

struct SendOptions {
    int corrupt_block = 0; // this data block (1 = first) goes out once with a bad CRC
    unsigned reply_ms = 3000;
};

// A complete YMODEM batch of one file; returns "" on success, else what went wrong.
inline std::string ymodem_send(Host &host, const std::string &name, const Bytes &image,
                               SendOptions opt = {})
{
    Bytes r;
    auto expect = [&](const Bytes &want, const char *what) -> std::string {
        if (!host.read_message(r, opt.reply_ms))
            return std::string("no reply to ") + what;
        if (r != want)
            return std::string("unexpected reply to ") + what;
        return "";
    };
    if (auto e = expect(Bytes{0x43}, "start"); !e.empty())
        return e;
    if (!write_block(host, ymodem_header(name, image.size())))
        return "header write failed";
    if (auto e = expect(Bytes{0x06, 0x43}, "header"); !e.empty())
        return e;
    std::uint8_t number = 1;
    int ordinal = 1;
    for (std::size_t at = 0; at < image.size(); ordinal++, number++) {
        const std::size_t n = std::min<std::size_t>(1024, image.size() - at);
        const Bytes data(image.begin() + static_cast<long>(at),
                         image.begin() + static_cast<long>(at + n));
        Bytes block = ymodem_block(number, data, n > 128 ? 1024 : 128);
        if (ordinal == opt.corrupt_block) {
            Bytes bad = block;
            bad[3] ^= 0xFF;
            if (!write_block(host, bad))
                return "write failed";
            if (auto e = expect(Bytes{0x15}, "corrupted block"); !e.empty())
                return e;
        }
        if (!write_block(host, block))
            return "write failed";
        if (auto e = expect(Bytes{0x06}, "data block"); !e.empty())
            return e;
        at += n;
    }
    if (host.write(vantrel_emu::kEpDataOut, Bytes{0x04}) != 1)
        return "EOT write failed";
    if (auto e = expect(Bytes{0x06, 0x43}, "EOT"); !e.empty())
        return e;
    if (!write_block(host, ymodem_block(0, Bytes{}, 128)))
        return "closing header write failed";
    return expect(Bytes{0x06}, "closing header");
}

inline Bytes pattern(std::size_t n, unsigned seed = 7)
{
    Bytes b(n);
    std::uint32_t x = seed;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

} // namespace host_side

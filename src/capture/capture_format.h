// The capture file's records: pcapng blocks, usbmon packet headers and the
// library's own event records.  Pure code: it builds bytes, and reads them
// back, without touching a file, a clock or the bus.
//
// The file is one pcapng section, little endian, with two interfaces:
//   0  LINKTYPE_USB_LINUX_MMAPPED: every transfer on the reader's interface
//      as a 64-byte usbmon header followed by the bytes it carried;
//   1  LINKTYPE_USER0: the library's events (capture_event_kind), each a
//      12-byte header (kind, step, two signed 32-bit values) and its bytes.
// Time stamps are microseconds (the pcapng default resolution).
#ifndef VANTREL_CAPTURE_FORMAT_H
#define VANTREL_CAPTURE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t CAPTURE_LINKTYPE_USBMON = 220; // LINKTYPE_USB_LINUX_MMAPPED
constexpr uint32_t CAPTURE_LINKTYPE_EVENTS = 147; // LINKTYPE_USER0
constexpr uint32_t CAPTURE_IF_USB = 0;
constexpr uint32_t CAPTURE_IF_EVENTS = 1;
constexpr size_t CAPTURE_USBMON_HEADER = 64;
constexpr size_t CAPTURE_EVENT_HEADER = 12;

constexpr uint32_t PCAPNG_SHB = 0x0A0D0D0A;
constexpr uint32_t PCAPNG_IDB = 0x00000001;
constexpr uint32_t PCAPNG_EPB = 0x00000006;
constexpr uint32_t PCAPNG_ISB = 0x00000005;
constexpr uint32_t PCAPNG_BYTE_ORDER = 0x1A2B3C4D;

// usbmon's transfer types and the statuses the library's transfers end in
// (Linux errno values, negative, as usbmon reports them on any system).
enum capture_xfer : uint8_t { CAPTURE_XFER_CONTROL = 2, CAPTURE_XFER_BULK = 3 };
constexpr int32_t CAPTURE_ST_OK = 0;
constexpr int32_t CAPTURE_ST_PENDING = -115;  // -EINPROGRESS: a submission
constexpr int32_t CAPTURE_ST_CANCELLED = -2;  // -ENOENT
constexpr int32_t CAPTURE_ST_ERROR = -71;     // -EPROTO
constexpr int32_t CAPTURE_ST_TIMEOUT = -110;  // -ETIMEDOUT
constexpr int32_t CAPTURE_ST_STALL = -32;     // -EPIPE
constexpr int32_t CAPTURE_ST_NO_DEVICE = -19; // -ENODEV
constexpr int32_t CAPTURE_ST_OVERFLOW = -75;  // -EOVERFLOW
constexpr int32_t CAPTURE_ST_NO_MEMORY = -12; // -ENOMEM
constexpr int32_t CAPTURE_ST_BUSY = -16;      // -EBUSY
constexpr int32_t CAPTURE_ST_INVALID = -22;   // -EINVAL

// One usbmon record: a submission ('S') or a completion ('C').
struct capture_usb {
    uint64_t id = 0; // the same for a transfer's submission and completion
    char type = 'S';
    uint8_t xfer = CAPTURE_XFER_BULK;
    uint8_t endpoint = 0; // with the direction bit (0x80: IN)
    uint8_t device = 0;
    uint16_t bus = 0;
    int32_t status = 0;
    uint32_t length = 0; // the transfer's length (asked, or what came)
    const uint8_t *data = nullptr;
    uint32_t data_length = 0;       // bytes carried by this record
    const uint8_t *setup = nullptr; // 8 bytes for a control submission
};

enum capture_event_kind : uint8_t {
    CAPTURE_EV_VERSION = 1, // a: vantrel_version(); bytes: the library's name and version
    CAPTURE_EV_LINK = 2,    // a: link state (-1 or the product ID); b: reason (wcid_error)
    CAPTURE_EV_FRAME = 3,   // a: command byte; b: payload length; bytes: the payload
    CAPTURE_EV_DEBUG = 4,   // b: length; bytes: the packet
    CAPTURE_EV_UPDATE = 5,  // step: capture_update_step; a, b and bytes as it says
    CAPTURE_EV_LOG = 6,     // bytes: the line without its line feed
    CAPTURE_EV_DROPPED = 7, // a: items dropped since the last such record; b: in all
    CAPTURE_EV_END = 8,     // step: capture_end_why; a: items dropped in all
    CAPTURE_EV_START = 9,   // a: link state when the capture began; b: the size bound in KiB
};

enum capture_update_step : uint8_t {
    CAPTURE_UP_BEGIN = 1,   // a: image size; b: 1 when the reader restarts first; bytes: name
    CAPTURE_UP_RESTART = 2, // the restart command went to the running firmware
    CAPTURE_UP_HEADER = 3,  // the file header (block 0) went out; b: its size
    CAPTURE_UP_BLOCK = 4,   // a: block number; b: data bytes (128 or 1024)
    CAPTURE_UP_EOT = 5,     // end of transmission
    CAPTURE_UP_CLOSE = 6,   // the closing empty header
    CAPTURE_UP_REPLY = 7,   // bytes: the boot loader's reply; a: its length, -1 none in time
    CAPTURE_UP_RETRY = 8,   // the step before goes again; a: block number
    CAPTURE_UP_CANCEL = 9,  // the host cancelled
    CAPTURE_UP_CAN = 10,    // CAN CAN went to the boot loader
    CAPTURE_UP_RESULT = 11, // a: fw_update_send()'s result; b: its reason
    CAPTURE_UP_OTHER = 12,  // bytes sent that are none of the above; b: their count
};

enum capture_end_why : uint8_t {
    CAPTURE_END_STOPPED = 1, // wcid_capture_stop(), or the process ended
    CAPTURE_END_SIZE = 2,    // the size bound was reached
    CAPTURE_END_WRITE = 3,   // the file could not be written
};

// --- writing ---
// Each appends one whole block to `out`.
void capture_put_section(std::vector<uint8_t> &out, const std::string &application);
void capture_put_interface(std::vector<uint8_t> &out, uint32_t linktype, const std::string &name);
// `ts_us`: microseconds since 1970 on the capture's clock.
void capture_put_packet(std::vector<uint8_t> &out, uint32_t interface, uint64_t ts_us,
                        const uint8_t *data, uint32_t length);
void capture_put_statistics(std::vector<uint8_t> &out, uint32_t interface, uint64_t ts_us,
                            uint64_t dropped);
// The size of an enhanced packet block carrying `length` bytes.
size_t capture_packet_block_size(uint32_t length);

// The 64-byte usbmon header of `r` at `out` (CAPTURE_USBMON_HEADER bytes).
void capture_usbmon_header(const capture_usb &r, uint64_t ts_us, uint8_t *out);
// The 12-byte event header at `out` (CAPTURE_EVENT_HEADER bytes).
void capture_event_header(uint8_t kind, uint8_t step, int32_t a, int32_t b, uint8_t *out);

// The update step a block the firmware update sends is: header, data block,
// EOT, closing header, CAN; with its block number and data length.
struct capture_block_kind {
    uint8_t step = CAPTURE_UP_OTHER;
    int32_t block = 0;
    int32_t data_length = 0;
};
capture_block_kind capture_classify_block(const uint8_t *bytes, int32_t count);

// --- reading ---
struct capture_packet {
    uint32_t interface = 0;
    uint64_t ts_us = 0;
    std::vector<uint8_t> data;
};
struct capture_file {
    std::string application;         // the section header's shb_userappl
    std::vector<uint32_t> linktypes; // by interface
    std::vector<capture_packet> packets;
    uint64_t dropped = 0;   // from the interface statistics, when there
    bool truncated = false; // the file ends inside a block
};
// Reads a pcapng file's bytes (one section, little endian); false, with a
// message, when they are not one.
bool capture_parse(const std::vector<uint8_t> &bytes, capture_file &out, std::string &error);

// A usbmon record read back.
struct capture_usb_view {
    uint64_t id = 0; // the same for a transfer's submission and completion
    char type = 0;
    uint8_t xfer = 0;
    uint8_t endpoint = 0;
    uint8_t device = 0;
    uint16_t bus = 0;
    int32_t status = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    uint8_t setup[8] = {};
};
bool capture_read_usbmon(const std::vector<uint8_t> &packet, capture_usb_view &out);
struct capture_event_view {
    uint8_t kind = 0;
    uint8_t step = 0;
    int32_t a = 0;
    int32_t b = 0;
    std::vector<uint8_t> bytes;
};
bool capture_read_event(const std::vector<uint8_t> &packet, capture_event_view &out);

#endif

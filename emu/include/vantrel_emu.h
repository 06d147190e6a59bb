// The emulated reader: a USB device on an emulated bus (umockdev) that the real,
// unmodified libusb-1.0 in the same process (or in a child process, see the
// vantrel-emu program) talks to, playing the reader's running firmware and its
// boot loader.
//
// Three layers:
//   Bus     the process-wide testbed; create it in main() before any other thread.
//   Device  one USB device 2E3C:PID on the bus, with the raw device-side API:
//           what the host submitted, what it wrote, packets to send, holds,
//           open and claim refusal, unplug and replug.
//   Reader  a Device plus the firmware models: the run-mode firmware
//           (0x2331/0x2332: command frames, answer table, reboot on 0x40) and
//           the boot loader (0x2330: a YMODEM receiver, with fault injection,
//           or a relay to lrzsz's `rb`).
//
// The emulator shares no code with the library it tests: frame parsing, YMODEM
// and CRC here are its own.
//
// Threads.  Every public member function is thread-safe.  The host's ioctls are
// served on umockdev's worker thread; device-side packets are delivered by a
// thread of each Device; the firmware models run on a thread of each Reader.
// Every wait takes a timeout and returns false / nullopt when it runs out.
//
// Timing the host sees (libusb and the library's manager thread):
//   - after plug(), a host that polls libusb_open_device_with_vid_pid every
//     500 ms opens the device at its next poll; Device::wait_claimed() or
//     Device::wait_in_pending(kEpDataIn, 100) tell a test when the host is ready;
//   - after unplug(), pending IN URBs fail with ENODEV at once, so the host's
//     libusb_handle_events returns and its transfers end with
//     LIBUSB_TRANSFER_NO_DEVICE; the device is gone from libusb's device list.
//   - several host processes on one bus (children of vantrel-emu): umockdev
//     names the socket that carries uevents to a process after its netlink
//     descriptor's number, so two processes whose descriptors have the same
//     number take each other's uevents away (one never sees its reader leave
//     or come).  Give each process a different number of open descriptors
//     (bench/station.sh does).
//   - umockdev aborts the process ("uevent_sender sendmsg_one: sendmsg
//     failed") when a plug or unplug uevent races with a host closing its
//     libusb context (which closes its udev monitor).  A host that exits its
//     context when the device goes (as the library does on every close) must
//     have finished closing before the next plug or unplug.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_emu
{

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kVid = 0x2E3C;
constexpr std::uint16_t kPidBoot = 0x2330; // the boot loader
constexpr std::uint16_t kPidRun = 0x2331;  // running firmware
constexpr std::uint16_t kPidRun2 = 0x2332; // running firmware, second identity
constexpr std::uint8_t kEpDataOut = 0x01;
constexpr std::uint8_t kEpDataIn = 0x81;
constexpr std::uint8_t kEpDebugOut = 0x02;
constexpr std::uint8_t kEpDebugIn = 0x82;
constexpr std::size_t kPacketSize = 64;
constexpr int kBusNumber = 250; // no real machine has this bus

// ---------------------------------------------------------------------------
// Bus

class Bus
{
  public:
    // Creates the process-wide testbed (sets UMOCKDEV_DIR).  Call it once, in
    // main(), before any other thread starts; the environment is never changed
    // afterwards.  A second call returns the same bus.  Throws std::runtime_error
    // when the testbed can't be made.
    static Bus &create();
    // The bus made by create(); aborts the process when there is none.
    static Bus &get();
    // True when this process runs with the umockdev preload (needed for libusb
    // in this process to see the bus).
    static bool preloaded();
    // Unplugs every device and removes the testbed.  Devices must not be used
    // afterwards.  Optional: call at the end of main() for a clean leak check.
    static void shutdown();

    // The testbed's root folder (the value of UMOCKDEV_DIR).
    std::string root_dir() const;

    struct Impl;
    Impl &impl() { return *impl_; }

  private:
    Bus();
    ~Bus();
    std::unique_ptr<Impl> impl_;
};

// Re-executes the current program with the umockdev preload when it lacks it
// (LD_PRELOAD gets libumockdev-preload.so.0 appended).  Returns only when the
// preload is already active.  Call as the first statement of main().
void ensure_preloaded(int argc, char **argv);

// ---------------------------------------------------------------------------
// Device

// One OUT URB as the host submitted it.
struct OutUrb {
    std::uint8_t endpoint = 0;
    Bytes data;            // its bytes; data.size() is the URB's length (0: zero-length packet)
    bool held = false;     // held by the device: never completed (the host timed out or cancelled)
    std::uint64_t seq = 0; // order over all endpoints of the device, from 1
    Clock::time_point time;
    // 0, or the status (a negative errno) the URB failed with: a bus error or
    // the STALL of a halted endpoint.  Its bytes never reached the device.
    int status = 0;
    // The device took the URB's bytes: neither held nor failed.
    bool received() const { return !held && status == 0; }
};

// Transaction errors the host controller reports in an URB's status instead
// of its data, as a bad cable or a misbehaving device causes them.  The
// comment gives the URB status and what libusb makes of it.
enum class UrbError {
    Protocol, // -EPROTO: bit-stuffing error or no handshake in time; LIBUSB_TRANSFER_ERROR
    Crc,      // -EILSEQ: CRC mismatch; LIBUSB_TRANSFER_ERROR
    Timeout,  // -ETIME: no response within the bus turn-around time; LIBUSB_TRANSFER_ERROR
    Overrun,  // -ECOMM: IN data came faster than the controller could store it;
              // LIBUSB_TRANSFER_ERROR
    Underrun, // -ENOSR: OUT data not fetched from memory in time; LIBUSB_TRANSFER_ERROR
    Babble,   // -EOVERFLOW: the device sent past the packet size; LIBUSB_TRANSFER_OVERFLOW
    Shutdown, // -ESHUTDOWN: the port or controller was disabled; LIBUSB_TRANSFER_NO_DEVICE
};
// The errno of an error (positive: EPROTO for Protocol, ...).
int urb_errno(UrbError error);

// How the device treats the host's OUT URBs.
enum class OutHold {
    None, // complete every OUT URB at once with its full length (default)
    All,  // hold every OUT URB until the host gives up on it
};

// What the firmware models need of a USB device, whatever carries it: the
// emulated bus (Device) or the Linux gadget stack (GadgetTransport, in
// vantrel_gadget.h).  The models plug the device in under a product ID,
// unplug it, queue messages on an IN endpoint and hear of OUT data and of
// plugs through the listeners.
class Transport
{
  public:
    virtual ~Transport() = default;
    // Plugs in under pid with a fresh device number; nothing when plugged.
    virtual void plug(std::uint16_t pid) = 0;
    // Unplugs; queued device-side packets are dropped.  Nothing when not plugged.
    virtual void unplug() = 0;
    virtual bool plugged() const = 0;
    virtual std::uint16_t pid() const = 0; // the current (or last) product ID
    // The serial number reported under pid (0: under every product ID without
    // one of its own), from the next plug on; empty: none.
    virtual void set_serial(std::uint16_t pid, const std::string &serial) = 0;
    // Queues a message on ep: 64-byte packets, ended by a shorter packet or by
    // a zero-length packet when its size is a multiple of 64.
    virtual void send_message(const Bytes &message, std::uint8_t ep) = 0;
    void send_message(const Bytes &message) { send_message(message, kEpDataIn); }
    // Waits until everything queued on ep went to the host.
    virtual bool wait_in_delivered(std::uint8_t ep, milliseconds timeout) const = 0;
    // Called for each OUT transfer the device received (see OutUrb), on a
    // thread of the transport; must return quickly.  Empty: none.
    virtual void set_out_listener(std::function<void(const OutUrb &)> listener) = 0;
    // Called with the new state after each plug (true) and unplug (false).
    virtual void
    set_plug_listener(std::function<void(bool plugged, std::uint16_t pid)> listener) = 0;
};

// One endpoint of interface 0 as the configuration descriptor presents it.
struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t attributes = 2; // bmAttributes: 2 bulk, 3 interrupt, 1 isochronous
    std::uint16_t max_packet = kPacketSize;
};
// The reader's own: bulk 0x01, 0x81, 0x02, 0x82 of 64 bytes.
std::vector<EndpointInfo> reader_endpoints();

class Device : public Transport
{
  public:
    struct Options {
        std::uint16_t pid = kPidRun;
        bool plug = true; // plug at construction
        unsigned packets_per_second =
            0; // device-side pacing per IN endpoint; 0: as fast as possible
        // The serial number string under every product ID (see set_serial());
        // empty: none.
        std::string serial{};
        // Interface 0's endpoints in the configuration descriptor, in this
        // order.  A bulk URB on one of the four endpoints that is not among
        // them fails with ENOENT, as usbfs answers (LIBUSB_ERROR_IO); the
        // device's queues and faults stay the four endpoints' whatever the
        // descriptor says.
        std::vector<EndpointInfo> endpoints = reader_endpoints();
    };

    explicit Device(Options options);
    Device() : Device(Options{}) {}
    // Unplugs.  Safe while the host still has the node open or has URBs pending.
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // --- the device on the bus ---------------------------------------------
    // Plugs the device in under pid (0x2330, 0x2331 or 0x2332) with a fresh device
    // number.  Nothing happens when it is plugged already.
    void plug(std::uint16_t pid) override;
    void plug() { plug(pid()); }
    // Unplugs: remove uevent, every pending URB fails with ENODEV, the device
    // leaves the device list and its node is removed.  Queued device-side packets
    // are dropped; the OUT log stays.  Nothing happens when not plugged.
    void unplug() override;
    // unplug() then plug(pid).
    void replug(std::uint16_t pid);
    bool plugged() const override;
    std::uint16_t pid() const override; // the current (or last) product ID
    int busnum() const { return kBusNumber; }
    // "250-N": the bus and the port, as Linux names the device in sysfs; a
    // port of its own for each Device, the same for every plug.
    std::string port() const;
    int devnum() const;          // of the current (or last) plug; 0 before the first
    std::string devnode() const; // "/dev/bus/usb/250/NNN" of the current (or last) plug

    // --- opening the node ---------------------------------------------------
    // Makes the host's open() of the device node fail with errno err until
    // allow_open(); err 0 allows the open again.  EACCES: this user may not open
    // the reader (libusb_open returns LIBUSB_ERROR_ACCESS); EIO:
    // LIBUSB_ERROR_IO.  It lasts across unplug and plug.  The node in the
    // testbed is a file that root may always open, so the emulator, linked into
    // the program, defines open() (and open64, __open_2, __open64_2) itself:
    // the program's definition comes before umockdev's preload, refuses the
    // node with err, and hands every other call on.  Hence it applies to hosts
    // in this process only, not to a child host of the vantrel-emu program.
    void refuse_open(int err = 13 /* EACCES */);
    void allow_open() { refuse_open(0); }
    int open_refusals() const; // opens of the node refused since construction

    // --- serial number --------------------------------------------------------
    // The serial number string the device reports when plugged under pid, from
    // the next plug on; pid 0: under every product ID that has none of its own
    // (Options::serial), and the ones of their own are forgotten.  Empty: no
    // serial number, and the device descriptor's iSerialNumber is 0.  At most
    // 126 bytes (throws std::invalid_argument otherwise), each sent as the
    // UTF-16 code unit of its value, whatever it is: NUL, control characters
    // and bytes from 0x80 (U+0080 to U+00FF) travel as a hostile device would
    // send them.
    //
    // The device answers the standard GET_DESCRIPTOR requests for strings on
    // endpoint 0: index 0 the language IDs (0x0409), 1 the manufacturer, 2
    // the product, 3 the serial number (when it has one), each cut to the
    // request's length.  Every other control request STALLs (-EPIPE,
    // LIBUSB_ERROR_PIPE).  Control transfers are not subject to the faults
    // and holds of the bulk endpoints.
    void set_serial(std::uint16_t pid, const std::string &serial) override;
    std::string serial() const; // of the current (or last) plug; empty: none

    // --- interface claim ----------------------------------------------------
    // Makes CLAIMINTERFACE fail with errno err (EBUSY: another program holds the
    // interface) until allow_claim().  err 0 allows the claim again.
    void refuse_claim(int err = 16 /* EBUSY */);
    void allow_claim() { refuse_claim(0); }
    // The nodes of the plugs from then on have no permission bits, as a node
    // without the udev rule has for a user at the seat: a host without
    // CAP_DAC_OVERRIDE (not root, or root without it) gets EACCES from open.
    void deny_open(bool deny = true);
    // Makes every SUBMITURB on ep fail with errno err (ENOENT: what usbfs
    // answers for an endpoint the configuration lacks; LIBUSB_ERROR_IO) until
    // refuse_submit(ep, 0).  Lasts across unplug and plug.
    void refuse_submit(std::uint8_t ep, int err);
    int submit_refusals(std::uint8_t ep) const; // SUBMITURBs refused on ep since construction
    int claim_attempts() const;                 // CLAIMINTERFACE calls since construction
    // CLAIMINTERFACE calls refused because another host connection has the
    // interface claimed, since construction.  umockdev does not tell the
    // device of a host process that ended without closing the node, so such a
    // host keeps its claim until the device is unplugged.
    int claim_conflicts() const;
    bool claimed() const; // interface 0 claimed by the host right now
    bool wait_claimed(milliseconds timeout) const;
    bool wait_released(milliseconds timeout) const; // not claimed (released, closed or unplugged)

    // --- IN direction (device to host) ----------------------------------------
    // IN URBs the host has pending on endpoint ep (0x81 or 0x82).
    int in_pending(std::uint8_t ep) const;
    // Waits until at least n IN URBs are pending on ep.
    bool wait_in_pending(std::uint8_t ep, int n, milliseconds timeout) const;
    // Queues one packet of 0..64 bytes on ep (throws std::invalid_argument when
    // longer).  Delivered into the oldest pending IN URB, now or as soon as the
    // host submits one; packets of an endpoint keep their order.
    void send_packet(std::uint8_t ep, const Bytes &packet);
    // Queues a message on ep (default 0x81): 64-byte packets, ended by a shorter
    // packet, or by a zero-length packet when its size is a multiple of 64
    // (an empty message is one zero-length packet).
    void send_message(const Bytes &message, std::uint8_t ep) override;
    using Transport::send_message;
    // Queues bytes on the debug channel 0x82 as packets of at most 64 bytes (no
    // zero-length packet; an empty argument sends one zero-length packet).
    void send_debug(const Bytes &bytes);
    // Packets queued on ep and not yet delivered into an URB.
    int in_queued(std::uint8_t ep) const;
    // Waits until every packet queued on ep went into an URB and the host has
    // reaped every completed URB of ep.
    bool wait_in_delivered(std::uint8_t ep, milliseconds timeout) const override;
    // Device-side pacing per IN endpoint, packets per second (0: unpaced).
    void set_pacing(unsigned packets_per_second);
    // Packets of ep that went into URBs (those an error completion or a halt
    // gave back to the queue are not counted).
    std::uint64_t in_packets_delivered(std::uint8_t ep) const;

    // --- OUT direction (host to device) ---------------------------------------
    // Every OUT URB the host submitted on ep (0x01 or 0x02; 0: all endpoints), in
    // order, chunk boundaries and zero-length packets kept.
    std::vector<OutUrb> out_urbs(std::uint8_t ep = 0) const;
    // Reading cursor per endpoint: the next OUT URB not yet read, waiting for it.
    std::optional<OutUrb> wait_out_urb(std::uint8_t ep, milliseconds timeout);
    // The next complete OUT message on ep from the cursor on: bytes of
    // consecutive completed URBs up to and including the first whose length is
    // not a multiple of 64 (a zero-length URB ends a message too).  Held and
    // failed URBs are skipped (their bytes never reached the device).
    std::optional<Bytes> wait_out_message(std::uint8_t ep, milliseconds timeout);
    // Waits until at least total_bytes completed OUT bytes were received on ep
    // since construction (or the last clear_out()).
    bool wait_out_bytes(std::uint8_t ep, std::size_t total_bytes, milliseconds timeout) const;
    // Waits until at least n OUT URBs (held and failed ones included) were recorded on ep.
    bool wait_out_count(std::uint8_t ep, std::size_t n, milliseconds timeout) const;
    // Forgets the OUT log and resets the cursors.
    void clear_out();

    // Holding OUT URBs (so the host's timeout fires; the host then cancels them).
    void set_out_hold(OutHold mode);
    // Holds only the n-th OUT URB on ep from now on (n = 1: the next one); the
    // others complete normally.  Several such holds may be armed.
    void hold_out_nth(std::uint8_t ep, int n);
    void hold_next_out(std::uint8_t ep) { hold_out_nth(ep, 1); }
    // Completes OUT URBs still held with their full length.
    void release_held_out();
    int out_held() const; // OUT URBs held and still pending

    // --- bus faults ------------------------------------------------------------
    // Error completions.  The next n URBs on ep fail with error and carry no
    // data: URBs already pending first, oldest first (IN URBs waiting for
    // data, OUT URBs held), then ones the host submits later.  Appended after
    // failures still armed on ep, so a sequence of different errors can be
    // armed.  IN: packets the device has queued are not lost; they go into
    // later URBs (packets a partly filled URB had taken go back to the head of
    // the queue).  OUT: the bytes never reach the device; the URB is logged
    // with its status, not counted by wait_out_bytes(), not part of a message
    // and not seen by the OUT listener, and it does not count towards
    // hold_out_nth().  Armed failures outlast unplug and plug (a cable fault).
    // ep: 0x01, 0x02, 0x81 or 0x82; throws std::invalid_argument otherwise or
    // for n < 1.
    void fail_next_urbs(std::uint8_t ep, UrbError error, int n = 1);
    // Every URB on ep fails with error (pending ones at once) until
    // stop_urb_errors(ep).  Failures armed by fail_next_urbs() wait while it
    // is on (and are dropped by stop_urb_errors() too).
    void fail_every_urb(std::uint8_t ep, UrbError error);
    // Ends fail_every_urb() on ep and drops the failures still armed there.
    void stop_urb_errors(std::uint8_t ep);
    // URBs on ep failed by fail_next_urbs() / fail_every_urb() since construction.
    int urb_errors(std::uint8_t ep) const;
    bool wait_urb_errors(std::uint8_t ep, int n, milliseconds timeout) const;

    // Halts.  A halted endpoint answers every token with STALL until the host
    // clears the halt (USBDEVFS_CLEAR_HALT, libusb_clear_halt): every URB
    // pending on ep and every one submitted while it is halted fails at once
    // with -EPIPE (LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE), with no data.
    // IN: packets queued on ep stay queued, in order, and flow once the halt is
    // cleared.  OUT: as for an error completion, the bytes never reach the
    // device.  A halt takes precedence over armed errors (which stay armed).
    // Each plug starts with no endpoint halted.  Nothing happens when not
    // plugged.  ep as for fail_next_urbs().
    void halt(std::uint8_t ep);
    bool halted(std::uint8_t ep) const;
    // A persistently broken endpoint: while on, ep halts again right after each
    // clear-halt request (the request itself succeeds).  Does not halt ep by
    // itself; turning it off lets the next clear stick.
    void set_halt_after_clear(std::uint8_t ep, bool on);
    // URBs on ep failed with -EPIPE because ep was halted, since construction.
    int urb_stalls(std::uint8_t ep) const;
    bool wait_urb_stalls(std::uint8_t ep, int n, milliseconds timeout) const;
    // Clear-halt requests the host made for ep (halted or not) since construction.
    int clear_halt_requests(std::uint8_t ep) const;
    bool wait_clear_halt_requests(std::uint8_t ep, int n, milliseconds timeout) const;

    // Called on umockdev's worker thread for each received OUT URB (see OutUrb),
    // after it was recorded.  Must return quickly and must not call back into
    // this Device's waits.  One listener; an empty function removes it.
    void set_out_listener(std::function<void(const OutUrb &)> listener) override;

    // Called with the new state after each plug (true) and unplug (false), on
    // the thread that plugged or unplugged.
    void set_plug_listener(std::function<void(bool plugged, std::uint16_t pid)> listener) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Reader: the firmware models

// A command frame: 5A, command, 16-bit LE payload length, payload, A5.
struct Frame {
    std::uint8_t cmd = 0;
    Bytes payload;
};
// The frame's bytes (the emulator's own encoder).  Throws std::invalid_argument
// for a payload over 65535 bytes.
Bytes encode_frame(std::uint8_t cmd, const Bytes &payload);
// The frame the gadgets' streams send: command 0x21 with `size` payload bytes
// (byte k is k * 7 + 1).
Bytes stream_frame(std::size_t size);
// Decodes a whole message as one frame; nullopt when it is not one.
std::optional<Frame> decode_frame(const Bytes &message);

// A frame exchanged by the run-mode firmware.
struct FrameRecord {
    bool from_host = true; // false: sent by the device
    bool valid = true;     // from the host: the message was a well-formed frame
    Frame frame;           // when valid
    Bytes raw;             // the whole message
};

// What the run-mode firmware does with a frame from the host.
struct Answer {
    std::vector<Bytes> messages; // sent in order, each as one message on 0x81
    milliseconds delay{0};       // before the first message
    static Answer none() { return {}; }
    static Answer frame(std::uint8_t cmd, const Bytes &payload)
    {
        return Answer{{encode_frame(cmd, payload)}, milliseconds(0)};
    }
    static Answer raw(const Bytes &message) { return Answer{{message}, milliseconds(0)}; }
};

// Where the boot loader replies (or would).
enum class BootStep {
    Start,  // the 'C' that opens the transfer
    Header, // reply to block 0 with the file name (ACK 'C')
    Data,   // reply to a data block (ACK)
    Eot,    // reply to EOT (ACK 'C')
    Close,  // reply to the closing empty block 0 (ACK)
};

enum class BootFaultKind {
    Nak,     // NAK instead of the reply; a data block is not stored
    Drop,    // no reply at all (a data block is stored)
    Late,    // the normal reply, after BootFault::delay
    Split,   // ACK and 'C' as two messages (Header, Eot)
    AckOnly, // ACK without the 'C' (Header, Eot)
    Can, // CAN instead of the reply; a data block is not stored, the same block is expected again
};

struct BootFault {
    BootStep step = BootStep::Data;
    BootFaultKind kind = BootFaultKind::Nak;
    // Data: the data block (1 = first block of the file, counting on past 255);
    // 0: any.  Other steps: the occurrence (1 = first reply of that step); 0: any.
    int which = 1;
    int times = 1;           // consecutive replies affected
    milliseconds delay{700}; // Late: how late (also used by Start: start late)
};

struct BootOptions {
    milliseconds start_delay{0}; // before the first 'C'
    // Repeat 'C' this often until a header comes, and after a transfer ended
    // (cancelled, or finished without reboot_after) wait for the next one
    // the same way.  0: one 'C' when the boot loader starts, none after.
    milliseconds repeat_c{1000};
    std::vector<BootFault> faults; // explicit faults
    // Random faults: at each reply point, with this probability (0..1), one of
    // Nak, Drop, Late, Split (where it applies); deterministic for a seed.
    double random_fault_rate = 0.0;
    std::uint32_t seed = 1;
    milliseconds random_late{700};
    // After a complete transfer: stay in the boot loader (false) or reboot into
    // run mode under run_pid after reboot_delay.
    bool reboot_after = false;
    std::uint16_t run_pid = kPidRun;
    // Bytes buffered in a partial block older than this are thrown away when new
    // bytes arrive (the host gave up on that block); flagged as a partial block.
    milliseconds stale_block{250};
    // Relay the transfer to lrzsz's `rb` in a scratch folder instead of the
    // built-in receiver; `rb`'s answers go back as messages.
    bool relay_rb = false;
};

// One block as the boot loader saw it.
struct BlockRecord {
    std::uint8_t start = 0; // SOH, STX or EOT
    std::uint8_t number = 0;
    std::size_t field_size = 0; // 128 or 1024 (0 for EOT)
    bool accepted = false;      // stored (or a header taken)
    bool repeat = false;        // the previous block again (acknowledged, not stored twice)
    std::string problem;        // empty, or what was wrong ("bad crc", "bad complement", ...)
};

// What the boot loader received.
struct BootReport {
    bool started = false; // 'C' sent
    bool header = false;  // file header accepted
    std::string name;
    long long size = -1; // from the header; -1 before
    Bytes data;          // bytes received (cut to the size once EOT came)
    bool eot = false;
    bool complete = false;  // closing block 0 acknowledged
    bool cancelled = false; // the host sent CAN CAN (built-in receiver), or rb gave up or
                            // did not start
    // Problems seen (each also recorded in the block list).
    bool bad_crc = false;
    bool bad_number = false; // out of sequence
    bool bad_complement = false;
    bool bad_padding = false;   // non-zero bytes beyond the size in the last block, or in block 0
    bool bad_start = false;     // a block that starts with neither SOH, STX nor EOT
    bool bad_header = false;    // block 0 that is no valid file header
    bool partial_block = false; // a partial block was thrown away
    bool extra_data = false;    // data blocks beyond the size
    int naks = 0;               // NAKs sent (injected ones included)
    std::vector<BlockRecord> blocks;
    // ok: complete, no problem flagged, data.size() == size.
    bool ok() const;
    // CRC-32 (IEEE) of data, for summaries.
    std::uint32_t crc32() const;
    // rb relay only.
    int rb_exit = -1; // rb's exit status, -1 while running / not used
};

class Reader
{
  public:
    struct Options {
        std::uint16_t pid = kPidRun; // 0x2331/0x2332: run mode; 0x2330: boot loader
        bool plug = true;
        unsigned packets_per_second = 0; // device-side pacing
        milliseconds reboot_delay{300};  // 0x40: unplug, then 0x2330 after this
        bool echo = true; // run mode: a frame without an entry in the table is echoed back
        // Serial numbers (empty: none): the running firmware's, under 0x2331
        // and 0x2332, and the boot loader's, under 0x2330, where real boot
        // loaders often have none.
        std::string serial{};
        std::string boot_serial{};
        BootOptions boot;
    };

    // On a Device of its own on the emulated bus.
    explicit Reader(Options options);
    Reader() : Reader(Options{}) {}
    // On another transport, which must outlive the Reader;
    // Options::packets_per_second is the transport's business then.
    Reader(Options options, Transport &transport);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The USB device: raw packets, OUT log, holds, claim, plug state.  The
    // firmware models read the OUT URBs through their own listener, so the
    // device's cursors stay free for the test.  Only for a Reader on a Device
    // of its own (aborts otherwise).
    Device &device();
    Transport &transport();

    // --- run mode -----------------------------------------------------------
    void set_answer(std::uint8_t cmd, Answer answer);
    void clear_answers();
    void set_echo(bool echo);
    void set_reboot_delay(milliseconds delay);
    // Frames exchanged so far (both directions, in order).
    std::vector<FrameRecord> frames() const;
    // Waits until at least n frames (valid or not) came from the host.
    bool wait_host_frames(std::size_t n, milliseconds timeout) const;

    // --- boot loader --------------------------------------------------------
    // Applies to the next boot-loader start (the next plug under 0x2330).
    void set_boot_options(BootOptions options);
    BootReport boot_report() const;
    // Waits until the closing block 0 was acknowledged (or the transfer was
    // cancelled); true when complete.
    bool wait_boot_complete(milliseconds timeout) const;
    // Sends 'C' again and starts a new transfer (the report is reset).
    void restart_boot();

    // Waits until the device is plugged under pid (e.g. after a reboot).
    bool wait_pid(std::uint16_t pid, milliseconds timeout) const;
    // Number of reboots (0x40 and after-transfer) done.
    int reboots() const;

    struct Impl;

  private:
    Reader(Options options, std::unique_ptr<Device> own);
    std::unique_ptr<Impl> impl_;
};

// A one-line summary of a report ("name fw.bin, size 1000, crc32 1a2b3c4d, ok").
std::string summarize(const BootReport &report);

} // namespace vantrel_emu

// The emulated bus and its devices: a umockdev testbed, one ioctl handler per
// plugged device that plays the kernel's usbfs for libusb, and the device-side
// queues and logs.
#include "vantrel_emu.h"

#include "node_gate.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vantrel_emu
{

namespace
{

// Device descriptor, configuration, interface 0 (class 0xFF) and four bulk
// endpoints of 64 bytes; bytes 10-11 hold the product ID, byte 16 the index
// of the serial number string (0: none).
const char kDescriptorsHead[] = "12010002000000403c2e";
// Four bytes that plug() puts right after the product ID. With the 10 bytes of the head and the 2
// of the ID they fill bytes 0 to 15, so the serial string index lands at byte 16.
const char kDescriptorsMid[] = "00010102";
const char kDescriptorsTail[] = "0109022e0001010080320904000004ff0000000705010240000007"
                                "0581024000000705020240000007058202400000";
constexpr std::uint8_t kSerialIndex = 3;
const char kManufacturer[] = "vantrel-emu";
const char kProductRun[] = "Emulated RFID reader";
const char kProductBoot[] = "Emulated RFID reader boot loader";
// A descriptor's length must fit its first byte: 126 characters give 2 + 2 * 126 = 254, while 127
// would give 256 and wrap to 0 in string_descriptor().
constexpr std::size_t kMaxSerial = 126; // a string descriptor holds 255 bytes
constexpr int kSetupSize = 8;

// submit_urb() answers EINVAL for a longer buffer, before it asks umockdev to copy it from the
// host.
constexpr std::size_t kMaxUrbLength = 1 << 20;
constexpr int kMaxDevnum = 127;
// Both the unit in which Plug::block() fills the FIFO and the amount Plug::signal() takes out of
// it. On Linux a non-blocking FIFO write of this size either goes in whole or fails, so the
// filling has no partial chunks to deal with.
constexpr std::size_t kFifoChunk = 4096;

bool debug_enabled()
{
    // Read once, at the first call; setting the variable later in the process has no effect.
    static const bool on = std::getenv("VANTREL_EMU_DEBUG") != nullptr;
    return on;
}

bool valid_in(std::uint8_t ep)
{
    return ep == kEpDataIn || ep == kEpDebugIn;
}
bool valid_out(std::uint8_t ep)
{
    return ep == kEpDataOut || ep == kEpDebugOut;
}
int in_index(std::uint8_t ep)
{
    // Anything but the data endpoint maps to 1, so a caller has to pass the address through
    // valid_in() first. out_index() follows the same rule.
    return ep == kEpDataIn ? 0 : 1;
}
int out_index(std::uint8_t ep)
{
    return ep == kEpDataOut ? 0 : 1;
}
// 0x01, 0x81, 0x02, 0x82 as 0..3.
int ep_slot(std::uint8_t ep)
{
    // For example 0x81 has low nibble 1 and bit 7 set, which gives 1; 0x02 gives 2. Other
    // addresses also land on some slot, so callers check the endpoint beforehand.
    return (ep & 0x0F) == 1 ? (ep & 0x80 ? 1 : 0) : (ep & 0x80 ? 3 : 2);
}
void check_endpoint(std::uint8_t ep)
{
    if (!valid_in(ep) && !valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an endpoint of the device");
}

// Set by Bus::create() and never deleted or reset, not even by Bus::shutdown(): devices that
// outlive the shutdown still reach their Bus::Impl through it.
Bus *g_bus = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// Internal state

// One URB the host submitted, with umockdev's copies of its struct and buffer.
struct Urb {
    UMockdevIoctlClient *client = nullptr; // referenced
    UMockdevIoctlData *urb = nullptr;      // referenced: struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr;   // referenced, or none when the length is 0
    unsigned long address = 0;             // the URB's address in the host
    std::uint8_t ep = 0;
    int length = 0;
    // Bytes transferred so far. Plug::complete() reports it to the host as actual_length, so it
    // has to be set before the URB completes.
    int filled = 0;
    std::uint64_t seq = 0;      // OUT: the record's sequence number
    std::vector<Bytes> packets; // IN, while pending: the packets it has taken

    // Points into umockdev's copy of the struct. What is written here reaches the host when the
    // URB is reaped.
    usbdevfs_urb *hdr() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
    // An Urb has no destructor, and copying one copies the pointers without taking references.
    // Moving an Urb from queue to queue therefore hands over its references, and release() must
    // run on just one of the copies. The pointers are cleared so that a second call on the same
    // object does nothing.
    void release()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        if (client)
            g_object_unref(client);
        buffer = nullptr;
        urb = nullptr;
        client = nullptr;
    }
};

struct Plug;

// Where this mutex and a device's mutex are both needed, this one is taken first, as in
// Device::plug() and Device::unplug(). The ioctl handlers take only the device's mutex, so they
// can run while a plug or unplug is under way.
struct Bus::Impl {
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::mutex mutex; // testbed calls and the fields below
    // The plugs that still exist.  A plug belongs to its ioctl handler (and to
    // its Device while plugged): umockdev may still call the handler while a
    // host keeps the node open, even after the Device is gone.
    std::vector<std::weak_ptr<Plug>> plugs;
    // Only ever goes up: a Device takes its port in the constructor and keeps it through replugs.
    int next_port = 1;
    int next_devnum = 1;
    // Once set, plug() and unplug() return without touching the testbed, whose reference
    // shutdown() gives up.
    bool shut_down = false;

    int allocate_devnum(); // mutex held
};

// One appearance of a device on the bus: its node, sysfs entry and ioctl handler.
struct Plug {
    // The device's Impl points back at its Plug while plugged, which makes a cycle of shared
    // pointers. Device::unplug() and Bus::shutdown() break it by resetting Device::Impl::plug.
    std::shared_ptr<Device::Impl> dev; // whose mutex guards the fields below
    std::uint16_t pid = 0;
    int devnum = 0;
    std::string syspath; // "/sys/devices/..."
    std::string node;    // "/dev/bus/usb/250/NNN"
    std::string serial;  // empty: none
    std::string fifo_path;
    int fifo = -1;
    bool fifo_open = false; // POLLOUT ready for the host
    // One reference, taken in Device::plug() and given up in Device::unplug() or Bus::shutdown().
    // The handler in turn owns a shared pointer to this Plug, so the Plug can't be freed before
    // that reference goes.
    UMockdevIoctlBase *handler = nullptr;
    // While set, allocate_devnum() treats devnum as taken. It changes under the bus mutex.
    bool attached = false;
    // Set on removal and never cleared, since a replug makes a new Plug. New URBs then get ENODEV,
    // but URBs that have completed can still be reaped.
    bool gone = false;
    int clients = 0;
    // Only compared, never dereferenced, and no reference is held. drop_client() clears it when
    // that client goes, so that a later client can claim.
    UMockdevIoctlClient *claimed_by = nullptr;
    // Indexed by in_index(). The pump fills the front URB of each queue; the ones behind it are
    // still empty.
    std::deque<Urb> pending_in[2];
    // OUT URBs of both endpoints in one queue, so code that deals with a single endpoint has to
    // compare the address.
    std::deque<Urb> held_out;
    std::deque<Urb> reapable; // completed, in completion order, all clients
    // How many URBs in reapable belong to each IN endpoint. Every change to reapable must adjust
    // it, because Device::wait_in_delivered() reads it to tell whether the host has collected its
    // data.
    int reapable_in[2] = {0, 0};

    void signal(); // POLLOUT: something to reap
    void block();  // no POLLOUT
    void complete(Urb &u, int status);
    void fail_all(int status);
    void drop_client(UMockdevIoctlClient *client);
    ~Plug()
    {
        // Runs when the last shared pointer goes. URBs still queued hold references to umockdev
        // objects that nothing else would drop.
        for (auto *q : {&pending_in[0], &pending_in[1], &held_out, &reapable}) {
            for (auto &u : *q)
                u.release();
        }
        if (fifo >= 0)
            close(fifo);
    }
    // Unplugged and nothing left to reap: the host needs no more wake-ups.
    void close_fifo_when_drained()
    {
        if (gone && reapable.empty() && fifo >= 0) {
            // The FIFO is filled before our end is closed: its contents last as long as the host
            // keeps its own end open, so the host's poll goes on seeing no POLLOUT.
            block();
            close(fifo);
            fifo = -1;
        }
    }
};

struct OutCursor {
    std::size_t next = 0; // index into the endpoint's log
};

// What goes wrong on one endpoint.
struct EndpointFaults {
    std::deque<int> armed; // errnos of the next URBs to fail, in order
    // Takes precedence over armed: while it is set, take_fault() leaves the armed errors unused.
    int every = 0;         // errno every URB fails with; 0: off
    bool halted = false;
    // CLEAR_HALT sets halted to this value, so with it on the request succeeds and the endpoint
    // STALLs the next URB again.
    bool halt_after_clear = false;
    // This and the two counters below only go up, across replugs too. The wait functions therefore
    // compare with totals since the Device was made.
    int errors = 0; // URBs failed with an injected error
    int stalls = 0; // URBs failed because the endpoint was halted
    int clear_halts = 0;
};

struct Device::Impl {
    // Guards the fields here, except the fixed ones and the open gate, and those of the current
    // Plug. Code that changes something a waiter or the pump looks at notifies cv, and each waiter
    // tests its own condition again.
    std::mutex mutex;
    std::condition_variable cv;
    Bus::Impl *bus = nullptr;
    int port = 0;
    std::uint16_t pid = kPidRun;
    int devnum = 0;
    // Like pid, devnum and serial, keeps the value of the last plug after the device is unplugged.
    std::string node;
    std::string serial;                             // of the current (or last) plug
    std::string serial_default;                     // under a product ID without its own
    std::map<std::uint16_t, std::string> serial_of; // by product ID
    std::shared_ptr<Plug> plug;                     // while plugged
    int claim_error = 0;
    // Read only in plug(), so a change takes effect from the next plug on.
    bool deny_open = false;
    int claim_attempts = 0;
    // Refuses the host's open() of the node, through every plug.
    std::shared_ptr<NodeGate> open_gate = std::make_shared<NodeGate>();
    // Mirrors Plug::claimed_by for the waiters. Wherever that pointer is set or cleared, this has
    // to follow.
    bool claimed = false;

    // Packets waiting for a URB. They can be queued while the device is unplugged and go out after
    // the next plug; unplugging empties the queues.
    std::deque<Bytes> in_queue[2];
    // Packets put into URBs. fail_pending() subtracts the ones it takes back, so a packet that is
    // sent again counts once.
    std::uint64_t delivered[2] = {0, 0};
    // Packets per second on each IN endpoint; 0 turns pacing off.
    unsigned pps = 0;
    Clock::time_point next_send[2];

    // Holds each bulk OUT URB that was taken, including failed and held ones. out_bytes counts
    // only the data the device has received, so the two differ while faults or holds are in use.
    std::vector<OutUrb> out_log[2];
    std::size_t out_bytes[2] = {0, 0};
    // Shared by wait_out_urb() and wait_out_message(): what one has returned the other does not
    // return again.
    OutCursor cursor[2];
    // One counter for both OUT endpoints, so it gives the order across the two logs. The first
    // record gets 1, and clear_out() does not restart it.
    std::uint64_t out_seq = 0;
    OutHold hold = OutHold::None;
    std::vector<int> hold_countdown[2]; // URBs to let pass before holding one
    EndpointFaults faults[4];           // by ep_slot()

    // Both listeners are copied under the mutex and called after it is released, so they may call
    // back into the Device.
    std::function<void(const OutUrb &)> out_listener;
    std::function<void(bool, std::uint16_t)> plug_listener;

    bool stop = false;
    std::thread pump;

    void run_pump();
    bool deliverable(int i, Clock::time_point now) const;
    void deliver(int i, Clock::time_point now);
    OutUrb *find_out(std::uint64_t seq);
    int take_fault(std::uint8_t ep);
    void fail_pending(std::uint8_t ep);
    bool wait_fault_count(std::uint8_t ep, int EndpointFaults::*count, int n, milliseconds timeout);
    // Runs f(faults of ep) under the mutex; throws for an unknown endpoint.
    template <class F> auto with_faults(std::uint8_t ep, F f)
    {
        // The endpoint is checked before the lock is taken. The mutex is not recursive, so f must
        // not call with_faults() or a locking Device method; it may call fail_pending(), which
        // expects the mutex to be held.
        check_endpoint(ep);
        std::lock_guard<std::mutex> lock(mutex);
        return f(faults[ep_slot(ep)]);
    }
};

// ---------------------------------------------------------------------------
// Plug

void Plug::signal()
{
    // With POLLOUT already showing there is nothing to do: one free chunk is enough, and taking
    // out more would only give block() more to write back.
    if (fifo_open || fifo < 0)
        return;
    char buf[kFifoChunk];
    if (read(fifo, buf, sizeof buf) > 0)
        fifo_open = true;
}

void Plug::block()
{
    if (fifo < 0)
        return;
    static const char zeros[kFifoChunk] = {};
    // The descriptor is non-blocking, so the write fails once the FIFO is full and that ends the
    // loop. Without O_NONBLOCK this would hang with the device's mutex held.
    while (write(fifo, zeros, sizeof zeros) > 0) {
    }
    fifo_open = false;
}

void Plug::complete(Urb &u, int status)
{
    // Takes over the references in u by copying it into reapable. The caller must then remove its
    // own entry without calling release(). The status is 0 or a negative errno, and the host sees
    // it only when it reaps the URB.
    usbdevfs_urb *h = u.hdr();
    h->status = status;
    h->actual_length = u.filled;
    if (valid_in(u.ep))
        reapable_in[in_index(u.ep)]++;
    reapable.push_back(u);
    signal();
}

void Plug::fail_all(int status)
{
    // Completion order is data IN, debug IN, then held OUT, each queue oldest first. The queues
    // are cleared without release() because complete() took the references over.
    for (auto &q : pending_in) {
        for (auto &u : q)
            complete(u, status);
        q.clear();
    }
    for (auto &u : held_out)
        complete(u, status);
    held_out.clear();
    // Signals even when no URB was pending, so that a polling host can wake up, try to reap and
    // get ENODEV. For this the callers set gone first.
    signal();
}

void Plug::drop_client(UMockdevIoctlClient *client)
{
    // A client that has gone can't reap, so its URBs are released instead of completed. The
    // counter is passed only for reapable, since reapable_in does not cover the pending queues.
    auto drop = [client](std::deque<Urb> &q, int *count) {
        for (auto it = q.begin(); it != q.end();) {
            if (it->client == client) {
                if (count && valid_in(it->ep))
                    count[in_index(it->ep)]--;
                it->release();
                it = q.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(pending_in[0], nullptr);
    drop(pending_in[1], nullptr);
    drop(held_out, nullptr);
    drop(reapable, reapable_in);
    if (claimed_by == client) {
        claimed_by = nullptr;
        dev->claimed = false;
    }
}

namespace
{

// Answers the ioctl. Each path through on_ioctl() has to come here exactly once, or the host's
// call would stay unanswered. The errno is positive here, unlike the negative status inside a URB.
void finish(UMockdevIoctlClient *client, long result, int err)
{
    umockdev_ioctl_client_complete(client, result, err);
}

// Resolves the struct the ioctl argument points at; nullptr when it can't.
UMockdevIoctlData *resolve_arg(UMockdevIoctlClient *client, std::size_t size)
{
    // The result carries a reference that the caller has to drop, and an Urb passes it on to
    // release(). The GError is only freed: the callers turn nullptr into EFAULT or another answer
    // of their own.
    GError *error = nullptr;
    UMockdevIoctlData *d =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error)
        g_error_free(error);
    return d;
}

// The unsigned int the ioctl argument points at (an interface number or an
// endpoint address); false when it can't be read.
bool uint_arg(UMockdevIoctlClient *client, unsigned int &value)
{
    UMockdevIoctlData *v = resolve_arg(client, sizeof value);
    if (!v)
        return false;
    std::memcpy(&value, v->data, sizeof value);
    g_object_unref(v);
    return true;
}

unsigned long arg_value(UMockdevIoctlClient *client)
{
    // The argument itself as a number, not what it points at. DISCARDURB passes the URB's host
    // address this way, and the address serves purely as a key.
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    unsigned long v = 0;
    if (arg && arg->data && arg->data_len >= static_cast<int>(sizeof v))
        std::memcpy(&v, arg->data, sizeof v);
    return v;
}

// Filled by submit_urb() under the device's mutex and used by on_ioctl() after the mutex is
// released, so the listener can call Device methods without a deadlock.
struct Deferred {
    std::function<void(const OutUrb &)> listener;
    std::optional<OutUrb> out;
};

// String descriptor `index` of the plug, as the device sends it; nullopt
// for an index it has no string for.
std::optional<Bytes> string_descriptor(const Plug &p, std::uint8_t index)
{
    if (index == 0)
        return Bytes{4, 3, 0x09, 0x04}; // US English only
    std::string text;
    if (index == 1)
        text = kManufacturer;
    else if (index == 2)
        text = p.pid == kPidBoot ? kProductBoot : kProductRun;
    else if (index == kSerialIndex && !p.serial.empty())
        text = p.serial;
    else
        return std::nullopt;
    // Each character becomes two bytes, low byte first, after the length and type bytes.
    // "vantrel-emu" has 11 characters and gives 2 + 22 = 24 bytes.
    Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// A control URB on endpoint 0: the setup packet in the first 8 bytes of the
// buffer, the data stage after it.  Completes at once, with the reply in the
// data stage or with a STALL for a request the device does not know.
void control_urb(Plug &p, Urb &u)
{
    // The buffer is present and holds at least 8 bytes, because submit_urb() refuses a shorter
    // control URB. The 16-bit fields are little-endian: a value of 0x0303 asks for descriptor type
    // 3, a string, with index 3.
    const std::uint8_t *setup = u.buffer->data;
    const int request_type = setup[0];
    const int request = setup[1];
    const int value = setup[2] | setup[3] << 8;
    const int length = setup[6] | setup[7] << 8;
    constexpr int kDeviceToHost = 0x80; // standard request to the device
    constexpr int kGetDescriptor = 6;
    constexpr int kString = 3;
    std::optional<Bytes> reply;
    if (request_type == kDeviceToHost && request == kGetDescriptor && value >> 8 == kString)
        reply = string_descriptor(p, static_cast<std::uint8_t>(value & 0xFF));
    if (!reply) {
        p.complete(u, -EPIPE);
        return;
    }
    // The reply is cut to what the host asked for: a request for 255 bytes of a 24-byte string
    // returns 24, and one for 2 bytes returns just its length and type. submit_urb() has checked
    // that this many bytes fit behind the setup packet.
    const int n = std::min(length, static_cast<int>(reply->size()));
    std::memcpy(u.buffer->data + kSetupSize, reply->data(), static_cast<std::size_t>(n));
    u.filled = n;
    p.complete(u, 0);
}

// SUBMITURB.  Returns the errno to fail with, 0 when the URB was taken.
int submit_urb(Plug &p, Device::Impl &d, UMockdevIoctlClient *client, Deferred &deferred)
{
    // The errno returned here means the URB was never taken, and the host has nothing to reap. An
    // injected fault is different: the call returns 0, and the error arrives as the status of the
    // reaped URB.
    UMockdevIoctlData *ud = resolve_arg(client, sizeof(usbdevfs_urb));
    if (!ud)
        return EFAULT;
    Urb u;
    u.urb = ud;
    const usbdevfs_urb *h = u.hdr();
    u.ep = h->endpoint;
    u.length = h->buffer_length;
    u.address = ud->client_addr;
    // Both 0x00 and 0x80 are endpoint 0, since the direction bit is masked off.
    const bool control = h->type == USBDEVFS_URB_TYPE_CONTROL && (u.ep & 0x7F) == 0;
    if (!control && (h->type != USBDEVFS_URB_TYPE_BULK || (!valid_in(u.ep) && !valid_out(u.ep)))) {
        u.release();
        return ENOENT;
    }
    if (u.length < (control ? kSetupSize : 0) ||
        static_cast<std::size_t>(u.length) > kMaxUrbLength) {
        u.release();
        return EINVAL;
    }
    // A zero-length URB is valid and keeps a null buffer, so later code tests the buffer or the
    // byte count before copying.
    if (u.length > 0) {
        GError *error = nullptr;
        u.buffer = umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer),
                                               static_cast<std::size_t>(u.length), &error);
        if (error)
            g_error_free(error);
        if (!u.buffer) {
            u.release();
            return EFAULT;
        }
    }
    // fail_all() has already run for a removed device, so a bulk URB queued now would have nothing
    // left to complete it.
    if (p.gone) {
        u.release();
        return ENODEV;
    }
    if (control) {
        // The data stage must hold what the setup packet asks for.
        const std::uint8_t *setup = u.buffer->data;
        if ((setup[6] | setup[7] << 8) > u.length - kSetupSize) {
            u.release();
            return EINVAL;
        }
    }
    // From here on the URB is accepted. The client is referenced only after the last early return,
    // and the release() calls above find client still null.
    g_object_ref(client);
    u.client = client;
    if (control) {
        control_urb(p, u);
        d.cv.notify_all();
        return 0;
    }
    if (valid_in(u.ep)) {
        // A halted endpoint or an injected error ends the URB at once. Otherwise it waits, and the
        // notification below wakes the pump, which may already have a packet for it.
        if (const int status = d.take_fault(u.ep))
            p.complete(u, status);
        else
            p.pending_in[in_index(u.ep)].push_back(u);
        d.cv.notify_all();
        return 0;
    }
    const int oi = out_index(u.ep);
    OutUrb rec;
    rec.endpoint = u.ep;
    if (u.buffer)
        rec.data.assign(u.buffer->data, u.buffer->data + u.length);
    rec.seq = ++d.out_seq;
    rec.time = Clock::now();
    // A failed URB never reaches the device's logic, holds included.
    rec.status = d.take_fault(u.ep);
    bool hold = false;
    if (rec.status == 0) {
        hold = d.hold == OutHold::All;
        // Each entry counts down on its own. With {1, 3} the next URB is held and leaves {2} after
        // the erase below; the one after it passes and leaves {1}; the third is held. Failed URBs
        // do not count.
        for (int &n : d.hold_countdown[oi]) {
            if (n > 0 && --n == 0)
                hold = true;
        }
        auto &armed = d.hold_countdown[oi];
        armed.erase(std::remove(armed.begin(), armed.end(), 0), armed.end());
    }
    rec.held = hold;
    u.seq = rec.seq;
    // Logged whatever becomes of the URB, with its status and held flag. It has to be a copy,
    // since rec is moved into the deferred call further down.
    d.out_log[oi].push_back(rec);
    if (rec.status != 0) {
        p.complete(u, rec.status);
    } else if (hold) {
        p.held_out.push_back(u);
    } else {
        // Only data that gets through counts here. A held URB is added by release_held_out(), and
        // a failed one never is and completes with a length of 0.
        d.out_bytes[oi] += rec.data.size();
        u.filled = u.length;
        p.complete(u, 0);
        deferred.listener = d.out_listener;
        deferred.out = std::move(rec);
    }
    d.cv.notify_all();
    return 0;
}

// DISCARDURB: the URB at the host address in the argument, if still pending.
bool discard_urb(Plug &p, Device::Impl &d, UMockdevIoctlClient *client)
{
    // A discarded URB is not dropped: it completes with -ENOENT and the host still has to reap it.
    // Bytes an IN URB had already received stay in it and are reported. One that has completed is
    // no longer found, and on_ioctl() answers EINVAL.
    const unsigned long address = arg_value(client);
    auto take = [&](std::deque<Urb> &q) {
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->client == client && it->address == address) {
                // Copied out first, because erasing the entry invalidates the iterator.
                Urb u = *it;
                q.erase(it);
                p.complete(u, -ENOENT);
                return true;
            }
        }
        return false;
    };
    bool found = take(p.pending_in[0]) || take(p.pending_in[1]) || take(p.held_out);
    if (found)
        d.cv.notify_all();
    return found;
}

// REAPURB / REAPURBNDELAY: hands the oldest completed URB of this client back.
void reap_urb(Plug &p, Device::Impl &d, UMockdevIoctlClient *client)
{
    // The queue is shared by the clients, so entries of others are passed over. Each client sees
    // its own URBs in completion order.
    for (auto it = p.reapable.begin(); it != p.reapable.end(); ++it) {
        if (it->client != client)
            continue;
        Urb u = *it;
        p.reapable.erase(it);
        if (valid_in(u.ep))
            p.reapable_in[in_index(u.ep)]--;
        // The argument points at the host's pointer variable: make it point
        // at the URB (umockdev copies the URB and its buffer back).
        UMockdevIoctlData *slot = resolve_arg(client, sizeof(void *));
        if (!slot) {
            finish(client, -1, EFAULT);
            return;
        }
        // The pointer has to be set before finish() answers the ioctl. The references are dropped
        // only after that, when the data is no longer needed.
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        finish(client, 0, 0);
        g_object_unref(slot);
        u.release();
        // Lets wait_in_delivered() see that the host has collected the URB.
        d.cv.notify_all();
        return;
    }
    // Nothing for this client: no POLLOUT until something completes again
    // (unless another client has URBs waiting).
    if (p.reapable.empty())
        p.block();
    p.close_fifo_when_drained();
    // Neither reap request blocks here: with nothing to reap both get EAGAIN at once. After a
    // removal ENODEV comes only when this client has no completed URBs left.
    finish(client, -1, p.gone ? ENODEV : EAGAIN);
}

// Runs each request under the device's mutex, so it sees the queues and fault state unchanged by
// the pump or a test. The user pointer is a bare Plug, valid because the handler owns a shared
// pointer to it. Returning TRUE tells umockdev that the request was handled.
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Plug &p = *static_cast<Plug *>(user);
    Device::Impl &d = *p.dev;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    Deferred deferred;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData *v = resolve_arg(client, sizeof(std::uint32_t));
            if (!v) {
                finish(client, -1, EFAULT);
                break;
            }
            // These tell libusb what it may rely on. The last one promises that completed URBs can
            // be reaped after a removal, which reap_urb() keeps by looking at the queue before it
            // looks at gone.
            const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                       USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(v->data, &caps, sizeof caps);
            finish(client, 0, 0);
            g_object_unref(v);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE: {
            unsigned int iface = 0;
            uint_arg(client, iface);
            // Counts refused attempts as well. The tests below run in a fixed order: a removed
            // device first, then the interface number, then the injected error, then a claim by
            // another client. The same client may claim again.
            d.claim_attempts++;
            if (p.gone) {
                finish(client, -1, ENODEV);
            } else if (iface != 0) {
                finish(client, -1, ENOENT);
            } else if (d.claim_error != 0) {
                finish(client, -1, d.claim_error);
            } else if (p.claimed_by && p.claimed_by != client) {
                finish(client, -1, EBUSY);
            } else {
                p.claimed_by = client;
                d.claimed = true;
                finish(client, 0, 0);
            }
            d.cv.notify_all();
            break;
        }
        // Releasing an interface that another client holds, or that nobody holds, changes nothing
        // but still succeeds while the device is present.
        case USBDEVFS_RELEASEINTERFACE:
            if (p.claimed_by == client) {
                p.claimed_by = nullptr;
                d.claimed = false;
                d.cv.notify_all();
            }
            finish(client, p.gone ? -1 : 0, p.gone ? ENODEV : 0);
            break;
        case USBDEVFS_CLEAR_HALT: {
            // The standard CLEAR_FEATURE(ENDPOINT_HALT) request; the argument
            // points at the endpoint address.
            unsigned int ep = 0;
            const bool resolved = uint_arg(client, ep);
            if (p.gone) {
                finish(client, -1, ENODEV);
            } else if (!resolved) {
                finish(client, -1, EFAULT);
            } else if (ep > 0xFF || (!valid_in(static_cast<std::uint8_t>(ep)) &&
                                     !valid_out(static_cast<std::uint8_t>(ep)))) {
                finish(client, -1, ENOENT);
            } else {
                EndpointFaults &f = d.faults[ep_slot(static_cast<std::uint8_t>(ep))];
                // Counted only for a valid endpoint on a present device, whether or not the
                // endpoint was halted.
                f.clear_halts++;
                f.halted = f.halt_after_clear;
                finish(client, 0, 0);
                d.cv.notify_all();
            }
            break;
        }
        // These succeed without any effect: pending URBs, halts and the claim stay as they are.
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            finish(client, p.gone ? -1 : 0, p.gone ? ENODEV : 0);
            break;
        case USBDEVFS_GET_SPEED:
            finish(client, p.gone ? -1 : 2 /* full speed */, p.gone ? ENODEV : 0);
            break;
        // ENODATA is how usbfs says that no kernel driver is bound to the interface.
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            finish(client, -1, p.gone ? ENODEV : ENODATA);
            break;
        case USBDEVFS_SUBMITURB: {
            const int err = submit_urb(p, d, client, deferred);
            finish(client, err ? -1 : 0, err);
            break;
        }
        case USBDEVFS_DISCARDURB:
            if (discard_urb(p, d, client))
                finish(client, 0, 0);
            else
                finish(client, -1, EINVAL);
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap_urb(p, d, client);
            break;
        default:
            if (debug_enabled())
                std::fprintf(stderr, "vantrel-emu: unhandled ioctl 0x%lx\n", request);
            finish(client, -1, p.gone ? ENODEV : ENOTTY);
            break;
        }
    }
    // The lock is gone by now, and the URB has been answered already, so the listener may queue a
    // reply or unplug the device.
    if (deferred.listener && deferred.out)
        deferred.listener(*deferred.out);
    return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user)
{
    Plug &p = *static_cast<Plug *>(user);
    std::lock_guard<std::mutex> lock(p.dev->mutex);
    p.clients++;
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Plug &p = *static_cast<Plug *>(user);
    std::lock_guard<std::mutex> lock(p.dev->mutex);
    // A client may vanish with URBs pending or completed. If those were the last reapable ones,
    // the FIFO would still show POLLOUT with nothing behind it, so it is filled again below.
    p.clients--;
    p.drop_client(client);
    if (p.reapable.empty() && !p.gone)
        p.block();
    p.dev->cv.notify_all();
}

} // namespace

// ---------------------------------------------------------------------------
// Bus

Bus::Bus() : impl_(std::make_unique<Impl>())
{
    // umockdev shows the host this temporary tree in place of the real /sys and /dev. The path of
    // its root is kept because plug() creates the device nodes in it directly.
    impl_->testbed = umockdev_testbed_new();
    if (!impl_->testbed)
        throw std::runtime_error("vantrel-emu: can't create the umockdev testbed");
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

// Defined here and not in the header because the unique pointer needs the complete Impl to delete
// it.
Bus::~Bus() = default;

Bus &Bus::create()
{
    // Later calls return the same object, even after shutdown().
    if (!g_bus)
        g_bus = new Bus();
    return *g_bus;
}

Bus &Bus::get()
{
    if (!g_bus) {
        std::fprintf(stderr, "vantrel-emu: Bus::create() was not called\n");
        std::abort();
    }
    return *g_bus;
}

bool Bus::preloaded()
{
    // The preload may take itself out of LD_PRELOAD; ask the loader instead.
    void *lib = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference and has to be
    // closed.
    if (lib)
        dlclose(lib);
    return lib != nullptr;
}

std::string Bus::root_dir() const
{
    return impl_->root;
}

void Bus::shutdown()
{
    if (!g_bus)
        return;
    Impl &b = *g_bus->impl_;
    // Strong references keep the plugs alive through the steps below, where dropping a handler
    // could otherwise free the Plug in use. They are collected first so that the bus mutex is free
    // again before any device's mutex is taken.
    std::vector<std::shared_ptr<Plug>> plugs;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.shut_down = true;
        for (auto &w : b.plugs) {
            if (auto p = w.lock())
                plugs.push_back(p);
        }
        b.plugs.clear();
    }
    for (auto &p : plugs) {
        {
            std::lock_guard<std::mutex> lock(p->dev->mutex);
            p->gone = true;
            p->fail_all(-ENODEV);
            // The host will not be asked to collect anything more, so URBs that fail_all() has
            // just completed are released here together with older ones.
            for (auto &u : p->reapable)
                u.release();
            p->reapable.clear();
            if (p->dev->plug == p)
                p->dev->plug.reset();
            p->dev->claimed = false;
            p->dev->cv.notify_all();
        }
        ungate_node(p->node);
        // A plug that Device::unplug() has already taken out can still be in the list when a host
        // connection keeps it alive. It has attached false and no handler, so both steps are
        // skipped.
        if (p->attached)
            umockdev_testbed_detach_ioctl(b.testbed, p->node.c_str(), nullptr);
        if (p->handler) {
            // The callbacks carry a bare pointer to the Plug, and umockdev may still hold the
            // handler. Disconnecting by that pointer stops calls into a Plug that is about to go.
            g_signal_handlers_disconnect_matched(p->handler, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, p.get());
            g_object_unref(p->handler);
            p->handler = nullptr;
        }
    }
    g_object_unref(b.testbed);
    b.testbed = nullptr;
    plugs.clear();
    // The Bus object itself stays: devices still alive only find it shut down.
}

int Bus::Impl::allocate_devnum()
{
    // Searches on from the last number given out, so a replugged device normally gets a new one.
    // After 127 it goes back to 1: 127 % 127 + 1 = 1. A removed plug that a host still has open
    // does not block its number, since attached is false.
    for (int tries = 0; tries < kMaxDevnum; ++tries) {
        const int n = next_devnum;
        next_devnum = next_devnum % kMaxDevnum + 1;
        bool used = false;
        for (auto &w : plugs) {
            auto p = w.lock();
            used = used || (p && p->attached && p->devnum == n);
        }
        if (!used)
            return n;
    }
    throw std::runtime_error("vantrel-emu: no free device number on the bus");
}

void ensure_preloaded(int argc, char **argv)
{
    (void)argc;
    // The variable marks the second run. Without it, a preload that fails to load would make the
    // program start itself over and over.
    if (Bus::preloaded() || std::getenv("VANTREL_EMU_REEXEC"))
        return;
    std::string preload = "libumockdev-preload.so.0";
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload = std::string(old) + ":" + preload;
    // The loader reads LD_PRELOAD only when a program starts, so the variable is set first and the
    // same executable is then run again with the same arguments. An existing list is kept in
    // front.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("VANTREL_EMU_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    // Reached only when execv() fails, since on success it does not return.
    std::perror("vantrel-emu: re-exec with the umockdev preload");
    std::exit(127);
}

// ---------------------------------------------------------------------------
// Device

Device::Device(Options options) : impl_(std::make_shared<Impl>())
{
    Bus &bus = Bus::get();
    impl_->bus = &bus.impl();
    {
        std::lock_guard<std::mutex> lock(impl_->bus->mutex);
        impl_->port = impl_->bus->next_port++;
    }
    impl_->pid = options.pid;
    impl_->pps = options.packets_per_second;
    // Must come before plug(), which copies the serial number into the Plug and the descriptors.
    set_serial(0, options.serial);
    // The thread gets a bare pointer and no share in the Impl. That holds because the destructor
    // joins it before impl_ goes.
    impl_->pump = std::thread([d = impl_.get()] { d->run_pump(); });
    if (options.plug)
        plug(options.pid);
}

Device::~Device()
{
    // Unplugging comes first, while the plug listener is still set, so the listener hears of the
    // removal.
    unplug();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The Impl can outlive the Device, because a Plug that a host keeps open refers to it. The
        // listeners are therefore dropped here, so that nothing they captured is used later. The
        // lock ends before join(), since the pump needs the mutex to wake up and see stop.
        impl_->stop = true;
        impl_->out_listener = nullptr;
        impl_->plug_listener = nullptr;
        impl_->cv.notify_all();
    }
    impl_->pump.join();
}

void Device::plug(std::uint16_t pid)
{
    if (pid != kPidBoot && pid != kPidRun && pid != kPidRun2)
        throw std::invalid_argument("vantrel-emu: product ID must be 0x2330, 0x2331 or 0x2332");
    Impl &d = *impl_;
    Bus::Impl &b = *d.bus;
    std::function<void(bool, std::uint16_t)> listener;
    {
        // Held for the whole plugging, so no unplug or shutdown can come in between. The device's
        // mutex is taken only for short stretches, which leaves it free for the handlers during
        // the testbed calls.
        std::lock_guard<std::mutex> block(b.mutex);
        if (b.shut_down)
            return;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // Plugging a plugged device does nothing, even with another product ID; replug() is
            // the way to change it.
            if (d.plug)
                return;
        }
        auto p = std::make_shared<Plug>();
        p->dev = impl_;
        p->pid = pid;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // With set_serial(0, "A") and then set_serial(kPidBoot, "B"), a plug as kPidBoot shows
            // "B" and the others show "A". An empty string stored for one ID counts as its own
            // value and means no serial number.
            const auto own = d.serial_of.find(pid);
            p->serial = own != d.serial_of.end() ? own->second : d.serial_default;
        }
        p->devnum = b.allocate_devnum();
        char buf[64];
        std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", kBusNumber, p->devnum);
        p->node = buf;
        std::snprintf(buf, sizeof buf, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", kBusNumber,
                      kBusNumber, d.port);
        const std::string devpath = buf;
        p->syspath = "/sys" + devpath;

        // The node is a FIFO that the handler keeps full: the host's poll sees
        // POLLOUT only when an URB is ready to be reaped.
        std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d", kBusNumber);
        const std::string dir = b.root + buf;
        g_mkdir_with_parents(dir.c_str(), 0755);
        p->fifo_path = b.root + p->node;
        // mkfifo() fails when the path exists, and device numbers are reused, so a leftover node
        // is removed first.
        unlink(p->fifo_path.c_str());
        if (mkfifo(p->fifo_path.c_str(), 0666) != 0)
            throw std::runtime_error("vantrel-emu: mkfifo " + p->fifo_path + ": " +
                                     std::strerror(errno));
        // On Linux, opening a FIFO for both reading and writing does not wait for a peer, and the
        // one descriptor can then both fill it in block() and drain it in signal().
        p->fifo = open(p->fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (p->fifo < 0)
            throw std::runtime_error("vantrel-emu: open " + p->fifo_path + ": " +
                                     std::strerror(errno));
        bool deny = false;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            deny = d.deny_open;
        }
        // Ours stays open; a host's open needs the permission bits.
        if (deny && chmod(p->fifo_path.c_str(), 0) != 0)
            throw std::runtime_error("vantrel-emu: chmod " + p->fifo_path + ": " +
                                     std::strerror(errno));
        // Filled before the device is announced; an empty FIFO would show POLLOUT to the first
        // host that polls it.
        p->block();

        p->handler = umockdev_ioctl_base_new();
        // The handler owns the plug: it is freed with the handler, once the
        // testbed and every host connection have let go of it.
        g_object_set_data_full(
            G_OBJECT(p->handler), "vantrel-plug", new std::shared_ptr<Plug>(p),
            [](gpointer data) { delete static_cast<std::shared_ptr<Plug> *>(data); });
        g_signal_connect(p->handler, "handle-ioctl", G_CALLBACK(on_ioctl), p.get());
        g_signal_connect(p->handler, "client-connected", G_CALLBACK(on_connected), p.get());
        g_signal_connect(p->handler, "client-vanished", G_CALLBACK(on_vanished), p.get());
        GError *error = nullptr;
        if (!umockdev_testbed_attach_ioctl(b.testbed, p->node.c_str(), p->handler, &error)) {
            std::string msg = error ? error->message : "?";
            if (error)
                g_error_free(error);
            throw std::runtime_error("vantrel-emu: attach ioctl handler: " + msg);
        }
        // From here on the device number counts as taken.
        p->attached = true;
        b.plugs.erase(std::remove_if(b.plugs.begin(), b.plugs.end(),
                                     [](const std::weak_ptr<Plug> &w) { return w.expired(); }),
                      b.plugs.end());
        b.plugs.push_back(p);

        // The ID goes in low byte first: 0x2331 becomes "3123".
        std::snprintf(buf, sizeof buf, "%02x%02x", pid & 0xFF, pid >> 8);
        std::string descriptors = std::string(kDescriptorsHead) + buf + kDescriptorsMid;
        // Index 0 tells the host there is no serial string, which matches string_descriptor()
        // refusing that index for an empty serial.
        std::snprintf(buf, sizeof buf, "%02x", p->serial.empty() ? 0 : kSerialIndex);
        descriptors += std::string(buf) + kDescriptorsTail;
        char text[1024];
        // The text follows umockdev's device format: P is the sysfs path, E a udev property, A an
        // attribute and H an attribute in hex. The doubled backslash leaves a literal \n for
        // umockdev to turn into a newline. The minor number is 128 per bus plus the device: bus
        // 250, device 1 gives 249 * 128 + 0 = 31872.
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
                      "E: PRODUCT=2e3c/%x/100\nA: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=12\\n\n"
                      "A: bConfigurationValue=1\\n\nA: idVendor=2e3c\\n\nA: idProduct=%04x\\n\n"
                      "A: dev=189:%d\nH: descriptors=%s\n",
                      devpath.c_str(), p->node.c_str(), pid, kBusNumber, p->devnum, pid,
                      (kBusNumber - 1) * 128 + p->devnum - 1, descriptors.c_str());
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // The gate and the device's state are in place before the testbed learns of the
            // device, because a host may open the node and submit URBs as soon as it appears.
            gate_node(p->node, d.open_gate);
            d.plug = p;
            d.pid = pid;
            d.devnum = p->devnum;
            d.node = p->node;
            d.serial = p->serial;
            d.claimed = false;
            // A freshly plugged device starts with no endpoint halted. Armed errors,
            // fail_every_urb() and the counters carry over.
            for (auto &f : d.faults)
                f.halted = false;
            d.cv.notify_all();
        }
        error = nullptr;
        if (!umockdev_testbed_add_from_string(b.testbed, text, &error)) {
            std::string msg = error ? error->message : "?";
            if (error)
                g_error_free(error);
            throw std::runtime_error("vantrel-emu: add device: " + msg);
        }
        // A host whose libusb is already running learns of the device from this.
        umockdev_testbed_uevent(b.testbed, p->syspath.c_str(), "add");
    }
    {
        // Both locks are released before the listener runs, so it may call plug() or unplug()
        // itself.
        std::lock_guard<std::mutex> lock(d.mutex);
        listener = d.plug_listener;
    }
    if (listener)
        listener(true, pid);
}

void Device::unplug()
{
    Impl &d = *impl_;
    Bus::Impl &b = *d.bus;
    std::shared_ptr<Plug> p;
    std::function<void(bool, std::uint16_t)> listener;
    {
        std::lock_guard<std::mutex> block(b.mutex);
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            p = d.plug;
        }
        // An unplugged device is left as it is, and the listener is not called. After a shutdown
        // the testbed may be gone, so nothing below may run.
        if (!p || b.shut_down)
            return;
        // The order matters: libusb learns of the removal, then every URB the
        // host has pending fails, then the device leaves sysfs and /dev.
        umockdev_testbed_uevent(b.testbed, p->syspath.c_str(), "remove");
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // Set before the URBs fail, so that a host woken by them gets ENODEV for its next
            // submission.
            p->gone = true;
            p->fail_all(-ENODEV);
            p->claimed_by = nullptr;
            d.claimed = false;
            d.plug.reset();
            // Packets not yet sent are lost with the device. The OUT logs and the fault settings
            // stay for the test to look at.
            for (auto &q : d.in_queue)
                q.clear();
            d.cv.notify_all();
            listener = d.plug_listener;
        }
        umockdev_testbed_remove_device(b.testbed, p->syspath.c_str());
        unlink(p->fifo_path.c_str());
        ungate_node(p->node);
        // Hosts that have the node open stay connected to the handler (and
        // see ENODEV); detaching frees the path and umockdev's socket.
        umockdev_testbed_detach_ioctl(b.testbed, p->node.c_str(), nullptr);
        p->attached = false;
        UMockdevIoctlBase *handler = nullptr;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // Closes the FIFO now if the host has nothing to collect; otherwise reap_urb() does it
            // after the last completed URB.
            p->close_fifo_when_drained();
            std::swap(handler, p->handler);
        }
        // Dropped outside the device's mutex, because the last reference runs the handler's
        // cleanup. The local p keeps the Plug alive for the listener call below.
        g_object_unref(handler);
    }
    if (listener)
        listener(false, p->pid);
}

void Device::replug(std::uint16_t pid)
{
    // The plug listener hears of both steps: false with the old product ID, then true with the new
    // one. If the device was not plugged, only the second call comes.
    unplug();
    plug(pid);
}

bool Device::plugged() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plug != nullptr;
}

std::uint16_t Device::pid() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pid;
}

std::string Device::port() const
{
    // Needs no lock: the port is set in the constructor and does not change after that.
    return std::to_string(kBusNumber) + "-" + std::to_string(impl_->port);
}

int Device::devnum() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->devnum;
}

std::string Device::devnode() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->node;
}

void Device::set_serial(std::uint16_t pid, const std::string &serial)
{
    if (serial.size() > kMaxSerial)
        throw std::invalid_argument("vantrel-emu: a serial number has at most 126 characters");
    // string_descriptor() turns each byte into one 16-bit character by adding a zero byte, which
    // is right only for ASCII.
    for (char c : serial) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0')
            throw std::invalid_argument("vantrel-emu: a serial number is ASCII text");
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Product ID 0 sets the default and forgets the serial numbers set for single IDs. Either way,
    // a device that is plugged keeps its present one until the next plug.
    if (pid == 0) {
        impl_->serial_default = serial;
        impl_->serial_of.clear();
    } else {
        impl_->serial_of[pid] = serial;
    }
}

std::string Device::serial() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->serial;
}

void Device::refuse_claim(int err)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A positive errno for CLAIMINTERFACE, or 0 to accept claims again. A claim already made is
    // not affected.
    impl_->claim_error = err;
}

void Device::deny_open(bool deny)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->deny_open = deny;
}

void Device::refuse_open(int err)
{
    if (err != 0)
        gates_armed();
    impl_->open_gate->error = err;
}

int Device::open_refusals() const
{
    return impl_->open_gate->refused;
}

int Device::claim_attempts() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->claim_attempts;
}

bool Device::claimed() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->claimed;
}

bool Device::wait_claimed(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Returns at once if the interface is claimed already, and false only if it still isn't when
    // the time is up.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->claimed; });
}

bool Device::wait_released(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->claimed; });
}

// --- IN ---------------------------------------------------------------------

int Device::in_pending(std::uint8_t ep) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plug ? static_cast<int>(impl_->plug->pending_in[in_index(ep)].size()) : 0;
}

bool Device::wait_in_pending(std::uint8_t ep, int n, milliseconds timeout) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] {
        // Looks at impl_->plug afresh on each wake-up, since the device may be replugged during
        // the wait. While it is unplugged the condition is false, even for n = 0.
        return impl_->plug && static_cast<int>(impl_->plug->pending_in[in_index(ep)].size()) >= n;
    });
}

void Device::send_packet(std::uint8_t ep, const Bytes &packet)
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    if (packet.size() > kPacketSize)
        throw std::invalid_argument("vantrel-emu: a packet holds at most 64 bytes");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The packet goes out as it is. One of 64 bytes leaves a longer URB open, while a shorter or
    // empty one completes it.
    impl_->in_queue[in_index(ep)].push_back(packet);
    impl_->cv.notify_all();
}

void Device::send_message(const Bytes &message, std::uint8_t ep)
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto &q = impl_->in_queue[in_index(ep)];
    std::size_t at = 0;
    // A message ends with a short packet, so one that fills its last packet gets an empty one
    // behind it: 130 bytes go as 64, 64, 2 and 128 bytes as 64, 64, 0. An empty message is a
    // single empty packet.
    for (; message.size() - at >= kPacketSize; at += kPacketSize)
        q.emplace_back(message.begin() + at, message.begin() + at + kPacketSize);
    q.emplace_back(message.begin() + at, message.end()); // short or zero-length
    impl_->cv.notify_all();
}

void Device::send_debug(const Bytes &bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto &q = impl_->in_queue[in_index(kEpDebugIn)];
    // Unlike send_message(), this adds no end mark: 128 bytes go as two full packets and no more.
    // Only an empty input makes an empty packet.
    if (bytes.empty())
        q.emplace_back();
    for (std::size_t at = 0; at < bytes.size(); at += kPacketSize) {
        const std::size_t n = std::min(kPacketSize, bytes.size() - at);
        q.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    }
    impl_->cv.notify_all();
}

int Device::in_queued(std::uint8_t ep) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->in_queue[in_index(ep)].size());
}

bool Device::wait_in_delivered(std::uint8_t ep, milliseconds timeout) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    const int i = in_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] {
        // True once no packet is queued and the host has reaped the completed URBs of this
        // endpoint. Full packets that sit in a URB still pending do not hold it back.
        return impl_->in_queue[i].empty() && (!impl_->plug || impl_->plug->reapable_in[i] == 0);
    });
}

void Device::set_pacing(unsigned packets_per_second)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pps = packets_per_second;
    // Wakes the pump, which may be sleeping until a time worked out from the old rate.
    impl_->cv.notify_all();
}

std::uint64_t Device::in_packets_delivered(std::uint8_t ep) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->delivered[in_index(ep)];
}

bool Device::Impl::deliverable(int i, Clock::time_point now) const
{
    return plug && !in_queue[i].empty() && !plug->pending_in[i].empty() &&
           !faults[ep_slot(i == 0 ? kEpDataIn : kEpDebugIn)].halted &&
           (pps == 0 || now >= next_send[i]);
}

// Puts the next queued packet of IN endpoint i into the oldest pending URB;
// the URB completes on a short packet, when full, or on overflow.
void Device::Impl::deliver(int i, Clock::time_point now)
{
    // Call only when deliverable() has just returned true under the same lock: both queues are
    // read without a check for empty.
    Bytes packet = std::move(in_queue[i].front());
    in_queue[i].pop_front();
    Urb &u = plug->pending_in[i].front();
    const int room = u.length - u.filled;
    // A packet larger than the room left is cut: 10 bytes into 4 free ones copies 4, loses 6 and
    // ends the URB with -EOVERFLOW.
    const int n = std::min<int>(room, static_cast<int>(packet.size()));
    if (n > 0)
        std::memcpy(u.buffer->data + u.filled, packet.data(), static_cast<std::size_t>(n));
    u.filled += n;
    delivered[i]++;
    if (pps)
        next_send[i] = std::max(next_send[i], now - std::chrono::seconds(1) / pps) +
                       std::chrono::microseconds(1000000 / pps);
    const bool overflow = static_cast<int>(packet.size()) > room;
    // In a 512-byte URB a message of 100 bytes arrives as 64, which leaves the URB pending, and
    // then 36, which completes it with 100. In a 128-byte URB two full packets complete it, and
    // the empty packet that follows goes to the next URB.
    if (overflow || packet.size() < kPacketSize || u.filled == u.length) {
        Urb done = std::move(u);
        plug->pending_in[i].pop_front();
        // A completed URB can't give its packets back any more, so the copies are dropped.
        done.packets.clear();
        plug->complete(done, overflow ? -EOVERFLOW : 0);
    } else {
        // Kept so that fail_pending() can put the packet back if this URB fails before it
        // completes.
        u.packets.push_back(std::move(packet));
    }
}

void Device::Impl::run_pump()
{
    // Holds the mutex except while it waits. Each pass moves at most one packet per endpoint, so a
    // long queue on one does not starve the other, and it sleeps only after a pass that moved
    // nothing.
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        const auto now = Clock::now();
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (deliverable(i, now)) {
                deliver(i, now);
                any = true;
            }
        }
        if (any) {
            cv.notify_all();
            continue;
        }
        // Sleep until something changes, or until the pacing lets a packet go.
        Clock::time_point wake = Clock::time_point::max();
        for (int i = 0; i < 2; ++i) {
            if (plug && !in_queue[i].empty() && !plug->pending_in[i].empty() && pps)
                wake = std::min(wake, next_send[i]);
        }
        // Without pacing only a change of state can make a packet deliverable, and such changes
        // notify cv. With pacing the earliest send time limits the sleep. An early wake-up does no
        // harm, as the loop tests everything again.
        if (wake == Clock::time_point::max())
            cv.wait(lock);
        else
            cv.wait_until(lock, wake);
    }
}

// --- OUT --------------------------------------------------------------------

std::vector<OutUrb> Device::out_urbs(std::uint8_t ep) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (ep != 0) {
        if (!valid_out(ep))
            throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
        return impl_->out_log[out_index(ep)];
    }
    // Endpoint 0 stands for both. Each log is in order by itself, but the joined list is not, so
    // it is sorted by the shared sequence number.
    std::vector<OutUrb> all = impl_->out_log[0];
    all.insert(all.end(), impl_->out_log[1].begin(), impl_->out_log[1].end());
    std::sort(all.begin(), all.end(),
              [](const OutUrb &a, const OutUrb &b) { return a.seq < b.seq; });
    return all;
}

std::optional<OutUrb> Device::wait_out_urb(std::uint8_t ep, milliseconds timeout)
{
    if (!valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
    const int i = out_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto &log = impl_->out_log[i];
    auto &c = impl_->cursor[i];
    // Failed and held URBs are returned as well, as soon as they are logged. On a timeout the
    // cursor stays where it was.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return c.next < log.size(); }))
        return std::nullopt;
    return log[c.next++];
}

std::optional<Bytes> Device::wait_out_message(std::uint8_t ep, milliseconds timeout)
{
    if (!valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
    const int i = out_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto &log = impl_->out_log[i];
    auto &c = impl_->cursor[i];
    // The index just past the URB that ends the message starting at the cursor.
    auto end_of_message = [&]() -> std::size_t {
        // Sizes of 64, 64 and 10 end at the third URB, and 128 followed by 0 ends at the second.
        // Records for which received() is false can't end a message. The result is an index plus
        // one, so 0 is free to mean that no end has come yet.
        for (std::size_t k = c.next; k < log.size(); ++k) {
            if (log[k].received() && log[k].data.size() % kPacketSize != 0)
                return k + 1;
            if (log[k].received() && log[k].data.empty())
                return k + 1;
        }
        return 0;
    };
    std::size_t end = 0;
    if (!impl_->cv.wait_for(lock, timeout, [&] { return (end = end_of_message()) != 0; }))
        return std::nullopt;
    Bytes message;
    // The cursor also moves past records that were not received, without adding their data. It
    // moves only once the whole message is there, so a timeout leaves a partial message for the
    // next call.
    for (; c.next < end; ++c.next) {
        if (log[c.next].received())
            message.insert(message.end(), log[c.next].data.begin(), log[c.next].data.end());
    }
    return message;
}

bool Device::wait_out_bytes(std::uint8_t ep, std::size_t total_bytes, milliseconds timeout) const
{
    if (!valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
    const int i = out_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The total counts from the start or the last clear_out(), not from this call.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->out_bytes[i] >= total_bytes; });
}

bool Device::wait_out_count(std::uint8_t ep, std::size_t n, milliseconds timeout) const
{
    if (!valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
    const int i = out_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Counts logged URBs, so held and failed ones are included, unlike in wait_out_bytes().
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->out_log[i].size() >= n; });
}

void Device::clear_out()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int i = 0; i < 2; ++i) {
        impl_->out_log[i].clear();
        impl_->out_bytes[i] = 0;
        // The cursors index into the logs and have to go back with them. URBs being held stay
        // held, though their records are gone.
        impl_->cursor[i] = OutCursor{};
    }
}

void Device::set_out_hold(OutHold mode)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Applies to URBs submitted from now on. Those already held stay so until release_held_out().
    impl_->hold = mode;
}

void Device::hold_out_nth(std::uint8_t ep, int n)
{
    if (!valid_out(ep) || n < 1)
        throw std::invalid_argument("vantrel-emu: hold_out_nth needs an OUT endpoint and n >= 1");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts from this call, so n = 1 holds the next URB that does not fail. Calls add up: n = 1
    // and then n = 2 holds the next two.
    impl_->hold_countdown[out_index(ep)].push_back(n);
}

OutUrb *Device::Impl::find_out(std::uint64_t seq)
{
    // The pointer is good only while the mutex is held, since a new record can move the log's
    // storage.
    for (auto &log : out_log) {
        for (auto &r : log) {
            if (r.seq == seq)
                return &r;
        }
    }
    return nullptr;
}

void Device::release_held_out()
{
    std::vector<OutUrb> released;
    std::function<void(const OutUrb &)> listener;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Impl &d = *impl_;
        if (!d.plug)
            return;
        for (auto &u : d.plug->held_out) {
            u.filled = u.length;
            // The record is missing if clear_out() ran in the meantime. The URB then still
            // completes for the host, but adds no bytes and is not passed to the listener.
            if (OutUrb *r = d.find_out(u.seq)) {
                r->held = false;
                d.out_bytes[out_index(u.ep)] += r->data.size();
                released.push_back(*r);
            }
            d.plug->complete(u, 0);
        }
        // complete() has taken over the references, so the entries are only removed.
        d.plug->held_out.clear();
        listener = d.out_listener;
        d.cv.notify_all();
    }
    if (listener) {
        for (auto &r : released)
            listener(r);
    }
}

int Device::out_held() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plug ? static_cast<int>(impl_->plug->held_out.size()) : 0;
}

void Device::set_out_listener(std::function<void(const OutUrb &)> listener)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A call that copied the old listener just before this may still run it once afterwards.
    impl_->out_listener = std::move(listener);
}

void Device::set_plug_listener(std::function<void(bool, std::uint16_t)> listener)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->plug_listener = std::move(listener);
}

// --- bus faults -------------------------------------------------------------

int urb_errno(UrbError error)
{
    // In the order of UrbError.
    static const int errnos[] = {EPROTO, EILSEQ, ETIME, ECOMM, ENOSR, EOVERFLOW, ESHUTDOWN};
    // A negative enum value becomes a very large index, so the one comparison catches both ends.
    // The errno returned is positive; take_fault() turns it round for the URB status.
    const auto i = static_cast<std::size_t>(error);
    if (i >= sizeof errnos / sizeof errnos[0])
        throw std::invalid_argument("vantrel-emu: unknown UrbError");
    return errnos[i];
}

// The status the next URB on ep ends with (a negative errno), counted; 0 when
// it goes through.  A halted endpoint STALLs before anything else can happen.
int Device::Impl::take_fault(std::uint8_t ep)
{
    // Call once per URB, because it counts and may use up an armed error. With two armed errors
    // the next two URBs fail and the third goes through. A STALL leaves the armed errors for
    // later.
    EndpointFaults &f = faults[ep_slot(ep)];
    if (f.halted) {
        f.stalls++;
        return -EPIPE;
    }
    int err = f.every;
    if (err == 0 && !f.armed.empty()) {
        err = f.armed.front();
        f.armed.pop_front();
    }
    if (err != 0)
        f.errors++;
    return -err;
}

// Fails the URBs pending on ep, oldest first, as long as take_fault() says so.
// An IN URB that had taken packets gives them back to the head of the queue:
// the device sends them again.
void Device::Impl::fail_pending(std::uint8_t ep)
{
    if (!plug)
        return;
    if (valid_in(ep)) {
        const int i = in_index(ep);
        auto &q = plug->pending_in[i];
        // Stops at the first URB that goes through: with two errors armed and three URBs pending,
        // the oldest two fail. Errors left over wait for URBs submitted later.
        while (!q.empty()) {
            const int status = take_fault(ep);
            if (status == 0)
                break;
            Urb u = std::move(q.front());
            q.pop_front();
            // Put back in front to keep the order: a URB that had taken P1 and P2, with P3 still
            // queued, leaves P1, P2, P3. The count is corrected below, and the length is zeroed so
            // the host sees no data in the failed URB.
            in_queue[i].insert(in_queue[i].begin(), u.packets.begin(), u.packets.end());
            delivered[i] -= u.packets.size();
            u.packets.clear();
            u.filled = 0;
            plug->complete(u, status);
        }
    } else {
        auto &q = plug->held_out;
        for (auto it = q.begin(); it != q.end();) {
            if (it->ep != ep) {
                ++it;
                continue;
            }
            const int status = take_fault(ep);
            if (status == 0)
                break;
            Urb u = *it;
            it = q.erase(it);
            // The log has shown this URB as held, so its record is updated to match what the host
            // gets. out_bytes needs no change, as held data was never counted.
            if (OutUrb *r = find_out(u.seq)) {
                r->held = false;
                r->status = status;
            }
            plug->complete(u, status);
        }
    }
    cv.notify_all();
}

bool Device::Impl::wait_fault_count(std::uint8_t ep, int EndpointFaults::*count, int n,
                                    milliseconds timeout)
{
    check_endpoint(ep);
    // The reference can be taken before the lock because the array never moves; the counter itself
    // is read only under the mutex.
    const EndpointFaults &f = faults[ep_slot(ep)];
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return f.*count >= n; });
}

void Device::fail_next_urbs(std::uint8_t ep, UrbError error, int n)
{
    if (n < 1)
        throw std::invalid_argument("vantrel-emu: fail_next_urbs needs n >= 1");
    impl_->with_faults(ep, [&](EndpointFaults &f) {
        // Adds to errors already armed. An unknown error throws before anything is added. URBs
        // already pending use up the new errors at once.
        f.armed.insert(f.armed.end(), static_cast<std::size_t>(n), urb_errno(error));
        impl_->fail_pending(ep);
    });
}

void Device::fail_every_urb(std::uint8_t ep, UrbError error)
{
    impl_->with_faults(ep, [&](EndpointFaults &f) {
        f.every = urb_errno(error);
        impl_->fail_pending(ep);
    });
}

void Device::stop_urb_errors(std::uint8_t ep)
{
    impl_->with_faults(ep, [](EndpointFaults &f) {
        // Stops both kinds of injected error but leaves a halt in place, which only CLEAR_HALT or
        // a new plug ends.
        f.every = 0;
        f.armed.clear();
    });
}

int Device::urb_errors(std::uint8_t ep) const
{
    return impl_->with_faults(ep, [](EndpointFaults &f) { return f.errors; });
}

bool Device::wait_urb_errors(std::uint8_t ep, int n, milliseconds timeout) const
{
    return impl_->wait_fault_count(ep, &EndpointFaults::errors, n, timeout);
}

void Device::halt(std::uint8_t ep)
{
    impl_->with_faults(ep, [&](EndpointFaults &f) {
        // Has no effect on an unplugged device. Otherwise pending IN URBs and held OUT URBs of the
        // endpoint end with -EPIPE, and so do new ones until the halt is cleared. They count as
        // stalls, not as errors.
        if (!impl_->plug)
            return;
        f.halted = true;
        impl_->fail_pending(ep);
    });
}

bool Device::halted(std::uint8_t ep) const
{
    return impl_->with_faults(ep, [](EndpointFaults &f) { return f.halted; });
}

void Device::set_halt_after_clear(std::uint8_t ep, bool on)
{
    impl_->with_faults(ep, [on](EndpointFaults &f) { f.halt_after_clear = on; });
}

int Device::urb_stalls(std::uint8_t ep) const
{
    return impl_->with_faults(ep, [](EndpointFaults &f) { return f.stalls; });
}

bool Device::wait_urb_stalls(std::uint8_t ep, int n, milliseconds timeout) const
{
    return impl_->wait_fault_count(ep, &EndpointFaults::stalls, n, timeout);
}

int Device::clear_halt_requests(std::uint8_t ep) const
{
    return impl_->with_faults(ep, [](EndpointFaults &f) { return f.clear_halts; });
}

bool Device::wait_clear_halt_requests(std::uint8_t ep, int n, milliseconds timeout) const
{
    return impl_->wait_fault_count(ep, &EndpointFaults::clear_halts, n, timeout);
}

} // namespace vantrel_emu

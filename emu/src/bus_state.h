// The emulated bus's state, shared by the usbfs protocol (usbfs_protocol.cpp:
// the ioctl handler of each plugged device, which plays the kernel's usbfs for
// libusb against umockdev) and the device model (device_model.cpp: the bus,
// plug and unplug, the endpoints, faults, queues and logs).
#pragma once

#include "vantrel_emu.h"

#include "node_gate.h"
#include "usb_strings.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrel_emu
{

inline bool valid_in(std::uint8_t ep)
{
    return ep == kEpDataIn || ep == kEpDebugIn;
}
inline bool valid_out(std::uint8_t ep)
{
    return ep == kEpDataOut || ep == kEpDebugOut;
}
inline int in_index(std::uint8_t ep)
{
    return ep == kEpDataIn ? 0 : 1;
}
inline int out_index(std::uint8_t ep)
{
    return ep == kEpDataOut ? 0 : 1;
}
// 0x01, 0x81, 0x02, 0x82 as 0..3.
inline int ep_slot(std::uint8_t ep)
{
    return (ep & 0x0F) == 1 ? (ep & 0x80 ? 1 : 0) : (ep & 0x80 ? 3 : 2);
}
inline void check_endpoint(std::uint8_t ep)
{
    if (!valid_in(ep) && !valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an endpoint of the device");
}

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
    int filled = 0;
    std::uint64_t seq = 0;      // OUT: the record's sequence number
    std::vector<Bytes> packets; // IN, while pending: the packets it has taken

    usbdevfs_urb *hdr() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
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

struct Bus::Impl {
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::mutex mutex; // testbed calls and the fields below
    // The plugs that still exist.  A plug belongs to its ioctl handler (and to
    // its Device while plugged): umockdev may still call the handler while a
    // host keeps the node open, even after the Device is gone.
    std::vector<std::weak_ptr<Plug>> plugs;
    int next_port = 1;
    int next_devnum = 1;
    bool shut_down = false;

    int allocate_devnum(); // mutex held
};

// One appearance of a device on the bus: its node, sysfs entry and ioctl handler.
struct Plug {
    std::shared_ptr<Device::Impl> dev; // whose mutex guards the fields below
    std::uint16_t pid = 0;
    int devnum = 0;
    std::string syspath; // "/sys/devices/..."
    std::string node;    // "/dev/bus/usb/250/NNN"
    std::string serial;  // empty: none
    std::string fifo_path;
    int fifo = -1;
    bool fifo_open = false; // POLLOUT ready for the host
    UMockdevIoctlBase *handler = nullptr;
    bool attached = false;
    bool gone = false;
    int clients = 0;
    UMockdevIoctlClient *claimed_by = nullptr;
    std::deque<Urb> pending_in[2];
    std::deque<Urb> held_out;
    std::deque<Urb> reapable; // completed, in completion order, all clients
    int reapable_in[2] = {0, 0};

    void signal(); // POLLOUT: something to reap
    void block();  // no POLLOUT
    void complete(Urb &u, int status);
    void fail_all(int status);
    void drop_client(UMockdevIoctlClient *client);
    ~Plug()
    {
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
    int every = 0;         // errno every URB fails with; 0: off
    bool halted = false;
    bool halt_after_clear = false;
    int errors = 0; // URBs failed with an injected error
    int stalls = 0; // URBs failed because the endpoint was halted
    int clear_halts = 0;
};

struct Device::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    Bus::Impl *bus = nullptr;
    int port = 0;
    std::uint16_t pid = kPidRun;
    int devnum = 0;
    std::string node;
    std::string serial;         // of the current (or last) plug
    SerialNumbers serials;      // by product ID
    std::shared_ptr<Plug> plug; // while plugged
    int claim_error = 0;
    std::vector<EndpointInfo> endpoints; // in the configuration descriptor
    int submit_error[4] = {0, 0, 0, 0};  // by ep_slot(): refuse_submit()
    int submit_refusals[4] = {0, 0, 0, 0};
    bool deny_open = false;
    int claim_attempts = 0;
    int claim_conflicts = 0; // refused: another host connection had it claimed
    // Refuses the host's open() of the node, through every plug.
    std::shared_ptr<NodeGate> open_gate = std::make_shared<NodeGate>();
    bool claimed = false;

    std::deque<Bytes> in_queue[2];
    std::uint64_t delivered[2] = {0, 0};
    unsigned pps = 0;
    Clock::time_point next_send[2];

    std::vector<OutUrb> out_log[2];
    std::size_t out_bytes[2] = {0, 0};
    OutCursor cursor[2];
    std::uint64_t out_seq = 0;
    OutHold hold = OutHold::None;
    std::vector<int> hold_countdown[2]; // URBs to let pass before holding one
    EndpointFaults faults[4];           // by ep_slot()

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
        check_endpoint(ep);
        std::lock_guard<std::mutex> lock(mutex);
        return f(faults[ep_slot(ep)]);
    }
};

// The signals of a plug's ioctl handler (usbfs_protocol.cpp), connected by
// Device::plug(); `user` is the Plug.
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user);
void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user);
void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user);

} // namespace vantrel_emu

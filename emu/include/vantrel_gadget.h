// The reader on a real Linux USB stack: a user-space USB device on gadgetfs,
// which a host on the same machine reaches through its USB host controller
// (dummy_hcd pairs a host controller with a device controller in one kernel).
// The firmware models (Reader) run on it as on the emulated bus.
//
// The device: 2E3C:PID at full speed, one configuration, interface 0
// (class 0xFF) with the bulk endpoints 0x01/0x81 (data) and 0x02/0x82
// (debug), 64-byte packets.  gadgetfs takes the descriptors as they are, so
// the endpoint addresses are the reader's; the device controller's endpoints
// ep1out-bulk, ep1in-bulk, ep2out-bulk and ep2in-bulk carry them.
//
// plug() opens the controller's ep0 file and writes the descriptors: the
// gadget binds and the host enumerates it.  unplug() closes every endpoint
// file and ep0: the gadget unbinds and the host sees the device leave.
// Another product ID is another plug.
//
// Threads.  Every public member function is thread-safe.  ep0 events are
// served by a thread of the transport; each endpoint has a thread of its own
// that sits in read() or write() on its file; those are woken out of the
// kernel by SIGUSR1 (whose handler does nothing), so a program using this
// transport must leave SIGUSR1 to it.
#pragma once

#include "vantrel_emu.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel_emu
{

class GadgetTransport : public Transport
{
  public:
    struct Options {
        std::string dir = "/dev/gadget"; // where gadgetfs is mounted
        // Device-side pacing per IN endpoint, packets per second (0: unpaced).
        unsigned packets_per_second = 0;
        // Diagnostics on standard error: ep0 events, endpoint errors.
        bool verbose = false;
    };
    explicit GadgetTransport(Options options);
    GadgetTransport() : GadgetTransport(Options{}) {}
    ~GadgetTransport() override; // unplugs
    GadgetTransport(const GadgetTransport &) = delete;
    GadgetTransport &operator=(const GadgetTransport &) = delete;

    // --- Transport -----------------------------------------------------------
    // Throws std::runtime_error when gadgetfs refuses the device (not mounted,
    // no controller, the controller taken by another gadget).
    void plug(std::uint16_t pid) override;
    void unplug() override;
    bool plugged() const override;
    std::uint16_t pid() const override;
    void set_serial(std::uint16_t pid, const std::string &serial) override;
    // Written to the endpoint's file as one transfer (with a zero-length
    // packet after it when its size is a multiple of 64); with pacing, packet
    // by packet.  Dropped when not plugged; kept until the host has configured
    // the device (a boot loader's first 'C' waits for it).
    void send_message(const Bytes &message, std::uint8_t ep) override;
    using Transport::send_message;
    bool wait_in_delivered(std::uint8_t ep, milliseconds timeout) const override;
    // Each OUT packet the device read, as an OutUrb of 0 to 64 bytes.
    void set_out_listener(std::function<void(const OutUrb &)> listener) override;
    void set_plug_listener(std::function<void(bool plugged, std::uint16_t pid)> listener) override;

    // --- the host's side of it -------------------------------------------------
    // Waits until the host has set the configuration and the endpoints are
    // enabled.
    bool wait_configured(milliseconds timeout) const;

    // --- IN --------------------------------------------------------------------
    // Queues `copies` copies of `message` (shorter than 64 bytes: one packet
    // each) on 0x81 as one stream: one write each, with no bookkeeping of the
    // queue between them; `per_second` paces them (0: as fast as the bus
    // takes them).  For benchmarks.
    void stream(const Bytes &message, std::uint64_t copies, unsigned per_second);
    // Bytes on the debug channel 0x82, in packets of at most 64 bytes and no
    // zero-length packet after them (an empty argument: one zero-length packet).
    void send_debug(const Bytes &bytes);
    // Bytes the host took from ep since construction.
    std::uint64_t in_bytes(std::uint8_t ep) const;

    // --- OUT -------------------------------------------------------------------
    // Every OUT packet the device read on ep (0: every endpoint), in order;
    // seq counts over all endpoints from 1.  The device reads up to 512 bytes
    // at a time (a chunk of the library's writes); time is when the read
    // holding the packet returned.
    std::vector<OutUrb> out_packets(std::uint8_t ep = 0) const;
    bool wait_out_bytes(std::uint8_t ep, std::size_t total_bytes, milliseconds timeout) const;
    void clear_out(); // forgets the OUT log

    // --- halts -------------------------------------------------------------------
    // Halts ep (the device answers STALL until the host clears the halt; the
    // controller clears it by itself on the host's CLEAR_FEATURE request, the
    // device does not hear of it).  IN: as soon as the transfer being written
    // is done (the controller halts no IN endpoint with a transfer queued);
    // what is queued after it flows once the host clears the halt.  OUT: at
    // once; packets the host sends then stall.
    void halt(std::uint8_t ep);
    // Halts ep has made since construction.
    int halts(std::uint8_t ep) const;
    bool wait_halts(std::uint8_t ep, int n, milliseconds timeout) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace vantrel_emu

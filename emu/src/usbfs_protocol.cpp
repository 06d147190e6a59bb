// The usbfs protocol of the emulated bus: what the kernel's usbfs does for
// libusb, played against umockdev.  One ioctl handler per plugged device takes
// the host's ioctls on the device node: claims, clear-halt, URB submission
// (bulk on the four endpoints, control on endpoint 0), discarding and reaping;
// completed URBs wake the host through the node's FIFO.
#include "bus_state.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vantrel_emu
{

namespace
{

const char kManufacturer[] = "vantrel-emu";
constexpr int kSetupSize = 8;

// Upper bound for the length a host may ask for, 1 MiB, checked before its buffer is fetched.
constexpr std::size_t kMaxUrbLength = 1 << 20;
constexpr std::size_t kFifoChunk = 4096;

bool debug_enabled()
{
    // Read once, at the first call; later changes of the environment have no effect.
    static const bool on = std::getenv("VANTREL_EMU_DEBUG") != nullptr;
    return on;
}

} // namespace

// ---------------------------------------------------------------------------
// Plug

void Plug::signal()
{
    // The host polls the node for POLLOUT, which a FIFO reports while it has room. Reading one
    // chunk out of the full FIFO makes that room. fifo_open remembers it, so further completions
    // read nothing.
    if (fifo_open || fifo < 0)
        return;
    char buf[kFifoChunk];
    if (read(fifo, buf, sizeof buf) > 0)
        fifo_open = true;
}

void Plug::block()
{
    // The reverse of signal(): fills the FIFO until a write fails, so that POLLOUT goes away. The
    // descriptor has to be non-blocking, or the last write would hang here.
    if (fifo < 0)
        return;
    static const char zeros[kFifoChunk] = {};
    while (write(fifo, zeros, sizeof zeros) > 0) {
    }
    fifo_open = false;
}

void Plug::complete(Urb &u, int status)
{
    // Moves a URB to the list the host reaps from. The caller sets u.filled beforehand and takes
    // the URB out of its own queue; the references it holds go along with the copy. The status is
    // a negative errno, or 0.
    usbdevfs_urb *h = u.hdr();
    h->status = status;
    h->actual_length = u.filled;
    // reapable_in counts the completed IN URBs per endpoint that the host has not reaped yet;
    // reap_urb and drop_client count them down again.
    if (valid_in(u.ep))
        reapable_in[in_index(u.ep)]++;
    reapable.push_back(u);
    signal();
}

void Plug::fail_all(int status)
{
    // complete() appends to reapable and not to the queue being walked, so the loop may call it
    // and the queue is cleared afterwards.
    for (auto &q : pending_in) {
        for (auto &u : q)
            complete(u, status);
        q.clear();
    }
    for (auto &u : held_out)
        complete(u, status);
    held_out.clear();
    // Wakes the host even if it had no URB pending, so that its next reap finds out.
    signal();
}

void Plug::drop_client(UMockdevIoctlClient *client)
{
    // The URBs of a program that ended are released, not completed, as nobody is left to reap
    // them. The counter is passed for reapable alone, because pending and held URBs were never
    // counted in reapable_in.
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
    // The claim goes with the program that held it, so another can claim the interface.
    if (claimed_by == client) {
        claimed_by = nullptr;
        dev->claimed = false;
    }
}

namespace
{

// Answers an ioctl: err is the errno the host sees when result is -1, and 0 on success.
void finish(UMockdevIoctlClient *client, long result, int err)
{
    umockdev_ioctl_client_complete(client, result, err);
}

// Resolves the struct the ioctl argument points at; nullptr when it can't.
UMockdevIoctlData *resolve_arg(UMockdevIoctlClient *client, std::size_t size)
{
    // The caller owns the reference it gets and has to drop it. The error text is discarded, as
    // callers only need to know that it failed.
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
    // Copied out before the reference to the data is dropped.
    std::memcpy(&value, v->data, sizeof value);
    g_object_unref(v);
    return true;
}

// The argument itself taken as a number, here an address in the host, not what it points at. 0
// when it is missing or too short.
unsigned long arg_value(UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    unsigned long v = 0;
    if (arg && arg->data && arg->data_len >= static_cast<int>(sizeof v))
        std::memcpy(&v, arg->data, sizeof v);
    return v;
}

// A delivered OUT transfer and the listener to tell of it, both copied under the mutex. on_ioctl
// makes the call after unlocking, so the listener may take locks or call the device without a
// deadlock.
struct Deferred {
    std::function<void(const OutUrb &)> listener;
    std::optional<OutUrb> out;
};

// A control URB on endpoint 0: the setup packet in the first 8 bytes of the
// buffer, the data stage after it.  Completes at once, with the reply in the
// data stage or with a STALL for a request the device does not know.
void control_urb(Plug &p, Urb &u)
{
    // submit_urb has checked that the buffer holds these 8 bytes and the data stage after them, so
    // nothing here is checked again.
    const std::uint8_t *setup = u.buffer->data;
    const int request_type = setup[0];
    const int request = setup[1];
    // Setup fields are little-endian. Bytes 3 and 3 make 0x0303: descriptor type 3 (string), index
    // 3.
    const int value = setup[2] | setup[3] << 8;
    const int length = setup[6] | setup[7] << 8;
    constexpr int kDeviceToHost = 0x80; // standard request to the device
    constexpr int kGetDescriptor = 6;
    constexpr int kString = 3;
    std::optional<Bytes> reply;
    if (request_type == kDeviceToHost && request == kGetDescriptor && value >> 8 == kString)
        reply = string_descriptor(static_cast<std::uint8_t>(value & 0xFF), kManufacturer, p.pid,
                                  p.serial);
    if (!reply) {
        p.complete(u, -EPIPE);
        return;
    }
    // The host gets no more than it asked for: of the 42 bytes for "Emulated RFID reader", a
    // request for 2 gets 2 and one for 255 gets 42. filled counts the data stage without the setup
    // packet.
    const int n = std::min(length, static_cast<int>(reply->size()));
    std::memcpy(u.buffer->data + kSetupSize, reply->data(), static_cast<std::size_t>(n));
    u.filled = n;
    p.complete(u, 0);
}

// SUBMITURB.  Returns the errno to fail with, 0 when the URB was taken.
int submit_urb(Plug &p, Device::Impl &d, UMockdevIoctlClient *client, Deferred &deferred)
{
    UMockdevIoctlData *ud = resolve_arg(client, sizeof(usbdevfs_urb));
    if (!ud)
        return EFAULT;
    Urb u;
    // From here u holds the reference to the URB's data, so each refusal below releases it before
    // returning.
    u.urb = ud;
    const usbdevfs_urb *h = u.hdr();
    u.ep = h->endpoint;
    u.length = h->buffer_length;
    u.address = ud->client_addr;
    // Masking the direction bit accepts both 0x00 and 0x80 as endpoint 0.
    const bool control = h->type == USBDEVFS_URB_TYPE_CONTROL && (u.ep & 0x7F) == 0;
    if (!control && (h->type != USBDEVFS_URB_TYPE_BULK || (!valid_in(u.ep) && !valid_out(u.ep)))) {
        u.release();
        return ENOENT;
    }
    if (!control) {
        // usbfs knows only the endpoints of the configuration.
        const bool configured =
            std::any_of(d.endpoints.begin(), d.endpoints.end(),
                        [&u](const EndpointInfo &e) { return e.address == u.ep; });
        // submit_error is an errno set for the endpoint to make submissions fail. Both kinds of
        // refusal are counted; control URBs skip this check.
        const int refused = configured ? d.submit_error[ep_slot(u.ep)] : ENOENT;
        if (refused != 0) {
            d.submit_refusals[ep_slot(u.ep)]++;
            u.release();
            return refused;
        }
    }
    // A control URB needs room for its setup packet, while a bulk one may be empty. Negative
    // lengths fail the first test, so the cast in the second never sees one.
    if (u.length < (control ? kSetupSize : 0) ||
        static_cast<std::size_t>(u.length) > kMaxUrbLength) {
        u.release();
        return EINVAL;
    }
    // A zero-length URB has no buffer: u.buffer stays null, and the OUT path below tests for that.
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
    // The URB stays queued after this ioctl is answered, so it holds a reference of its own to the
    // client.
    g_object_ref(client);
    u.client = client;
    if (control) {
        // The submission succeeds even if the request stalls; the host learns of that from the
        // URB's status when it reaps it.
        control_urb(p, u);
        d.cv.notify_all();
        return 0;
    }
    if (valid_in(u.ep)) {
        // A fault completes the read at once with its status. Otherwise it waits in pending_in
        // until the device has data, the host discards it or the reader goes.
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
    // The same sequence number goes into the log record and the URB, which ties a held URB to its
    // record.
    rec.seq = ++d.out_seq;
    rec.time = Clock::now();
    // A failed URB never reaches the device's logic, holds included.
    rec.status = d.take_fault(u.ep);
    bool hold = false;
    if (rec.status == 0) {
        hold = d.hold == OutHold::All;
        // Each armed number counts down with each OUT URB that did not fail, and holds the one
        // that brings it to 0. With {1, 3} this URB is held and {2} remains. The loop doesn't stop
        // at the first hit, since the other counters must count this URB too.
        for (int &n : d.hold_countdown[oi]) {
            if (n > 0 && --n == 0)
                hold = true;
        }
        auto &armed = d.hold_countdown[oi];
        armed.erase(std::remove(armed.begin(), armed.end(), 0), armed.end());
    }
    rec.held = hold;
    u.seq = rec.seq;
    // Failed and held writes are logged as well; status and held tell them apart.
    d.out_log[oi].push_back(rec);
    if (rec.status != 0) {
        p.complete(u, rec.status);
    } else if (hold) {
        // A held write stays pending for the host: its bytes are not counted, the listener is not
        // told, and discard_urb can still find it.
        p.held_out.push_back(u);
    } else {
        d.out_bytes[oi] += rec.data.size();
        // A delivered OUT URB reports its whole length as transferred.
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
    const unsigned long address = arg_value(client);
    // The client is compared as well as the address, since two programs can have URBs at the same
    // address. The URB is copied before erase makes the iterator invalid.
    auto take = [&](std::deque<Urb> &q) {
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->client == client && it->address == address) {
                Urb u = *it;
                q.erase(it);
                // A discarded URB isn't gone: it completes with -ENOENT and the host still has to
                // reap it.
                p.complete(u, -ENOENT);
                return true;
            }
        }
        return false;
    };
    // One that completed already is in none of these queues. The host then gets EINVAL and reaps
    // it as usual.
    bool found = take(p.pending_in[0]) || take(p.pending_in[1]) || take(p.held_out);
    if (found)
        d.cv.notify_all();
    return found;
}

// REAPURB / REAPURBNDELAY: hands the oldest completed URB of this client back.
void reap_urb(Plug &p, Device::Impl &d, UMockdevIoctlClient *client)
{
    // Completions are handed out in the order they happened, passing over those of other clients.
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
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        // Answered while the references are still held, since the answer is made from the data
        // they keep.
        finish(client, 0, 0);
        g_object_unref(slot);
        u.release();
        d.cv.notify_all();
        return;
    }
    // Nothing for this client: no POLLOUT until something completes again
    // (unless another client has URBs waiting).
    if (p.reapable.empty())
        p.block();
    p.close_fifo_when_drained();
    // ENODEV comes after the last completed URB was handed out, so the host can still collect its
    // failed transfers after an unplug. REAPURB gets EAGAIN too instead of waiting.
    finish(client, -1, p.gone ? ENODEV : EAGAIN);
}

} // namespace

// Takes each ioctl of the host on a plugged reader's node. The whole switch runs under the
// device's mutex, so the helpers above expect it to be held. TRUE tells umockdev that the request
// was dealt with.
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
            // Tells libusb what it may rely on; the last flag goes with reap_urb, which still
            // returns URBs after an unplug.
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
            // Refused claims count as attempts too.
            d.claim_attempts++;
            if (p.gone) {
                finish(client, -1, ENODEV);
            } else if (iface != 0) {
                finish(client, -1, ENOENT);
            } else if (d.claim_error != 0) {
                // A claim error set for the device comes before the check for another holder, so
                // such a refusal is not counted as a conflict. A client that claims again what it
                // already holds succeeds.
                finish(client, -1, d.claim_error);
            } else if (p.claimed_by && p.claimed_by != client) {
                d.claim_conflicts++;
                finish(client, -1, EBUSY);
            } else {
                p.claimed_by = client;
                d.claimed = true;
                finish(client, 0, 0);
            }
            d.cv.notify_all();
            break;
        }
        case USBDEVFS_RELEASEINTERFACE:
            // A release by a client that doesn't hold the claim changes nothing but is answered
            // like any other.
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
                // With halt_after_clear set, the endpoint is halted again right after the clear,
                // which plays a stall that the host can't get rid of.
                EndpointFaults &f = d.faults[ep_slot(static_cast<std::uint8_t>(ep))];
                f.clear_halts++;
                f.halted = f.halt_after_clear;
                finish(client, 0, 0);
                d.cv.notify_all();
            }
            break;
        }
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            // Accepted without effect on the emulated reader while it is plugged.
            finish(client, p.gone ? -1 : 0, p.gone ? ENODEV : 0);
            break;
        case USBDEVFS_GET_SPEED:
            finish(client, p.gone ? -1 : 2 /* full speed */, p.gone ? ENODEV : 0);
            break;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // ENODATA is what usbfs says when no kernel driver is bound, so libusb finds nothing
            // to detach.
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
    // Outside the block above, so the mutex is free by now.
    if (deferred.listener && deferred.out)
        deferred.listener(*deferred.out);
    return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer user)
{
    Plug &p = *static_cast<Plug *>(user);
    std::lock_guard<std::mutex> lock(p.dev->mutex);
    // Counts the programs that have the node open; on_vanished takes them off again.
    p.clients++;
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    Plug &p = *static_cast<Plug *>(user);
    std::lock_guard<std::mutex> lock(p.dev->mutex);
    p.clients--;
    p.drop_client(client);
    // With the dropped URBs gone there may be nothing left to reap, so POLLOUT is taken back.
    // After an unplug it stays, so that other programs still wake and notice.
    if (p.reapable.empty() && !p.gone)
        p.block();
    p.dev->cv.notify_all();
}

} // namespace vantrel_emu

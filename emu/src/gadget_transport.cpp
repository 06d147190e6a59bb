// The reader as a user-space USB device on gadgetfs: ep0 events and the four
// bulk endpoint files of the device controller.
#include "vantrel_gadget.h"

#include "usb_strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrel_emu
{

namespace
{

const char kManufacturer[] = "vantrel-gadget";

// The reader's endpoints and the controller's endpoint files that carry them.
struct EndpointName {
    std::uint8_t address;
    const char *file;
};
constexpr EndpointName kEndpoints[] = {
    {kEpDataOut, "ep1out-bulk"},
    {kEpDataIn, "ep1in-bulk"},
    {kEpDebugOut, "ep2out-bulk"},
    {kEpDebugIn, "ep2in-bulk"},
};
constexpr int kEndpointCount = 4;

int endpoint_index(std::uint8_t ep)
{
    for (int i = 0; i < kEndpointCount; i++)
        if (kEndpoints[i].address == ep)
            return i;
    throw std::invalid_argument("vantrel-gadget: no such endpoint");
}

bool is_in(std::uint8_t ep)
{
    return (ep & USB_DIR_IN) != 0;
}

void on_wake(int) {}

// SIGUSR1 without SA_RESTART: a thread blocked in the kernel on an endpoint
// or ep0 file returns with EINTR.
void install_wake_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {
        };
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, nullptr);
    });
}

void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes endpoint_descriptor(std::uint8_t address)
{
    Bytes d{USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK};
    put16(d, kPacketSize);
    d.push_back(0);
    return d;
}

// gadgetfs's ep0 format: tag 0, the full-speed configuration (no high-speed
// one: the gadget runs at full speed), the device descriptor.
Bytes device_setup(std::uint16_t pid, bool serial)
{
    Bytes b{0, 0, 0, 0};
    Bytes config{USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
    const Bytes interface {
        USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 4, 0xFF, 0, 0, 0
    };
    config.insert(config.end(), interface.begin(), interface.end());
    for (const auto &e : kEndpoints) {
        const Bytes d = endpoint_descriptor(e.address);
        config.insert(config.end(), d.begin(), d.end());
    }
    config[2] = static_cast<std::uint8_t>(config.size());
    b.insert(b.end(), config.begin(), config.end());
    Bytes dev{USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64};
    put16(dev, kVid);
    put16(dev, pid);
    put16(dev, 0x0100);
    dev.push_back(1);
    dev.push_back(2);
    dev.push_back(serial ? kSerialIndex : 0);
    dev.push_back(1);
    b.insert(b.end(), dev.begin(), dev.end());
    return b;
}

} // namespace

struct GadgetTransport::Impl {
    // A thread that sits in the kernel on an endpoint or ep0 file until told
    // to stop.
    struct Worker {
        std::thread thread;
        pthread_t tid{};
        std::atomic<bool> stop{false};
        std::atomic<bool> running{false};
        void start(std::function<void()> loop);
    };
    struct Transfer {
        Bytes bytes;
        bool short_end; // a zero-length packet after it when its size is a multiple of 64
        // A stream (see GadgetTransport::stream): this many copies,
        // `per_second` (0: as fast as the bus takes them).
        std::uint64_t copies = 1;
        unsigned per_second = 0;
    };
    struct Endpoint {
        std::uint8_t address = 0;
        std::string file;
        int fd = -1;
        Worker worker;
        // IN: transfers waiting, the front one being written while `writing`.
        std::deque<Transfer> queue;
        bool writing = false;
        std::uint64_t in_bytes = 0;
        bool halt_pending = false;
        int halts = 0;
    };

    Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool plugged = false;
    std::uint16_t pid = kPidRun;
    SerialNumbers serials;
    std::string serial; // of the current plug
    int ep0 = -1;
    Worker ep0_worker;
    Endpoint eps[kEndpointCount];
    bool configured = false;
    std::vector<OutUrb> out_log;
    std::uint64_t seq = 0;

    // Listeners are called with only this mutex held: the firmware models
    // call into the transport with their own lock held.
    std::mutex listener_mutex;
    std::function<void(const OutUrb &)> out_listener;
    std::function<void(bool, std::uint16_t)> plug_listener;

    void log(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void ep0_loop();
    void setup(const usb_ctrlrequest &request);
    void stall(bool in);
    void open_endpoints();
    void close_endpoints();
    void stop(Worker &w);
    void halt_now(Endpoint &ep);
    void in_loop(Endpoint &ep);
    void out_loop(Endpoint &ep);
    bool write_all(Endpoint &ep, const Transfer &t);
    bool write_stream(Endpoint &ep, const Transfer &t);
    void plug_event(bool plugged_now, std::uint16_t p);
};

void GadgetTransport::Impl::log(const char *format, ...) const
{
    if (!options.verbose)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static const auto start = Clock::now();
    const auto t = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    std::fprintf(stderr, "vantrel-gadget: %lld.%03lld %s\n", static_cast<long long>(t / 1000),
                 static_cast<long long>(t % 1000), line);
}

GadgetTransport::GadgetTransport(Options options) : impl_(std::make_shared<Impl>())
{
    install_wake_handler();
    impl_->options = options;
    for (int i = 0; i < kEndpointCount; i++) {
        impl_->eps[i].address = kEndpoints[i].address;
        impl_->eps[i].file = options.dir + "/" + kEndpoints[i].file;
    }
}

GadgetTransport::~GadgetTransport()
{
    unplug();
}

// --- plugging ---------------------------------------------------------------------

void GadgetTransport::plug(std::uint16_t pid)
{
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.plugged)
            return;
        // The controller's ep0 file: the one entry that is no endpoint.
        std::string ep0_path;
        if (DIR *dir = opendir(d.options.dir.c_str())) {
            while (dirent *e = readdir(dir)) {
                if (e->d_name[0] != '.' && std::strncmp(e->d_name, "ep", 2) != 0)
                    ep0_path = d.options.dir + "/" + e->d_name;
            }
            closedir(dir);
        }
        if (ep0_path.empty())
            throw std::runtime_error("vantrel-gadget: no device controller in " + d.options.dir +
                                     " (gadgetfs mounted, dummy_hcd loaded?)");
        const int fd = open(ep0_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("vantrel-gadget: can't open " + ep0_path + ": " +
                                     std::strerror(errno));
        d.serial = d.serials.of(pid);
        const Bytes setup = device_setup(pid, !d.serial.empty());
        if (write(fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
            const int err = errno;
            close(fd);
            throw std::runtime_error("vantrel-gadget: gadgetfs refused the device: " +
                                     std::string(std::strerror(err)));
        }
        d.ep0 = fd;
        d.pid = pid;
        d.plugged = true;
        d.ep0_worker.start([&d] { d.ep0_loop(); });
        d.log("plugged as %04x:%04x", kVid, pid);
    }
    d.plug_event(true, pid);
}

void GadgetTransport::unplug()
{
    Impl &d = *impl_;
    std::uint16_t pid;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.plugged)
            return;
        pid = d.pid;
    }
    d.stop(d.ep0_worker);
    d.close_endpoints();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // The gadget unbinds: the host sees the device leave.
        close(d.ep0);
        d.ep0 = -1;
        d.plugged = false;
        for (auto &ep : d.eps)
            ep.queue.clear();
        d.cv.notify_all();
        d.log("unplugged");
    }
    d.plug_event(false, pid);
}

void GadgetTransport::Impl::plug_event(bool plugged_now, std::uint16_t p)
{
    std::lock_guard<std::mutex> lock(listener_mutex);
    if (plug_listener)
        plug_listener(plugged_now, p);
}

bool GadgetTransport::plugged() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plugged;
}

std::uint16_t GadgetTransport::pid() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pid;
}

void GadgetTransport::set_serial(std::uint16_t pid, const std::string &serial)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->serials.set(pid, serial);
}

void GadgetTransport::set_out_listener(std::function<void(const OutUrb &)> listener)
{
    std::lock_guard<std::mutex> lock(impl_->listener_mutex);
    impl_->out_listener = std::move(listener);
}

void GadgetTransport::set_plug_listener(std::function<void(bool, std::uint16_t)> listener)
{
    std::lock_guard<std::mutex> lock(impl_->listener_mutex);
    impl_->plug_listener = std::move(listener);
}

void GadgetTransport::Impl::Worker::start(std::function<void()> loop)
{
    stop = false;
    running = true;
    thread = std::thread([this, loop = std::move(loop)] {
        loop();
        running = false;
    });
    tid = thread.native_handle();
}

// Wakes a worker out of the kernel (or out of a wait for work) until it has
// seen `stop` and ended.
void GadgetTransport::Impl::stop(Worker &w)
{
    if (!w.thread.joinable())
        return;
    w.stop = true;
    while (w.running) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_all();
        }
        pthread_kill(w.tid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    w.thread.join();
}

// --- ep0 ----------------------------------------------------------------------------

void GadgetTransport::Impl::ep0_loop()
{
    usb_gadgetfs_event events[8];
    while (!ep0_worker.stop) {
        const ssize_t n = read(ep0, events, sizeof events);
        if (n < 0) {
            if (errno != EINTR) {
                log("ep0 read: %s", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]) && !ep0_worker.stop;
             i++) {
            const usb_gadgetfs_event &e = events[i];
            switch (e.type) {
            case GADGETFS_CONNECT:
                log("connect, speed %d", static_cast<int>(e.u.speed));
                break;
            case GADGETFS_DISCONNECT:
                log("disconnect");
                close_endpoints();
                break;
            case GADGETFS_SETUP:
                setup(e.u.setup);
                break;
            case GADGETFS_SUSPEND:
            case GADGETFS_NOP:
                break;
            }
        }
    }
}

// The status stage of a request without data (read of nothing), or a STALL:
// gadgetfs stalls ep0 on I/O in the direction opposite to the request's.
void GadgetTransport::Impl::stall(bool in)
{
    char c = 0;
    const ssize_t r = in ? read(ep0, &c, 0) : write(ep0, &c, 0);
    (void)r;
}

void GadgetTransport::Impl::setup(const usb_ctrlrequest &r)
{
    const bool in = (r.bRequestType & USB_DIR_IN) != 0;
    const unsigned value = r.wValue, length = r.wLength;
    log("setup %02x %02x %04x %04x %u", r.bRequestType, r.bRequest, value, unsigned(r.wIndex),
        length);
    if (r.bRequestType == USB_DIR_IN && r.bRequest == USB_REQ_GET_DESCRIPTOR &&
        value >> 8 == USB_DT_STRING) {
        std::optional<Bytes> reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = string_descriptor(static_cast<std::uint8_t>(value & 0xFF), kManufacturer, pid,
                                      serial);
        }
        if (!reply) {
            stall(true);
            return;
        }
        const std::size_t n = std::min<std::size_t>(length, reply->size());
        if (write(ep0, reply->data(), n) < 0)
            log("string reply: %s", std::strerror(errno));
        return;
    }
    if (r.bRequestType == USB_RECIP_DEVICE && r.bRequest == USB_REQ_SET_CONFIGURATION) {
        // The endpoints are enabled before the status stage: the host's first
        // transfers find them ready.
        if (value != 0)
            open_endpoints();
        else
            close_endpoints();
        stall(true); // a read of nothing: the status stage
        return;
    }
    if (r.bRequestType == USB_RECIP_INTERFACE && r.bRequest == USB_REQ_SET_INTERFACE &&
        value == 0) {
        stall(true);
        return;
    }
    stall(in);
}

// --- endpoints --------------------------------------------------------------------------

void GadgetTransport::Impl::open_endpoints()
{
    close_endpoints();
    int opened = 0;
    for (auto &ep : eps) {
        const int fd = open(ep.file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            log("open %s: %s", ep.file.c_str(), std::strerror(errno));
            continue;
        }
        Bytes config{1, 0, 0, 0};
        const Bytes desc = endpoint_descriptor(ep.address);
        config.insert(config.end(), desc.begin(), desc.end());
        if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
            log("configure %s: %s", ep.file.c_str(), std::strerror(errno));
            close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ep.fd = fd;
            ep.halt_pending = false;
        }
        Endpoint *p = &ep;
        ep.worker.start([this, p] {
            if (is_in(p->address))
                in_loop(*p);
            else
                out_loop(*p);
        });
        opened++;
    }
    std::lock_guard<std::mutex> lock(mutex);
    configured = opened == kEndpointCount;
    log("configured: %d endpoints", opened);
    cv.notify_all();
}

void GadgetTransport::Impl::close_endpoints()
{
    for (auto &ep : eps) {
        stop(ep.worker);
        std::lock_guard<std::mutex> lock(mutex);
        if (ep.fd >= 0) {
            close(ep.fd);
            ep.fd = -1;
        }
        ep.writing = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    configured = false;
    cv.notify_all();
}

bool GadgetTransport::Impl::write_all(Endpoint &ep, const Transfer &t)
{
    const Bytes &message = t.bytes;
    auto put = [&](const std::uint8_t *data, std::size_t n) {
        for (;;) {
            const ssize_t r = write(ep.fd, data, n);
            if (r >= 0)
                return true;
            if (errno != EINTR || ep.worker.stop) {
                if (errno != EINTR)
                    log("write 0x%02x: %s", ep.address, std::strerror(errno));
                return false;
            }
        }
    };
    const unsigned rate = options.packets_per_second;
    if (rate == 0) {
        if (!message.empty() && !put(message.data(), message.size()))
            return false;
    } else {
        const auto gap = std::chrono::nanoseconds(1000000000LL / rate);
        for (std::size_t at = 0; at < message.size(); at += kPacketSize) {
            const auto due = Clock::now() + gap;
            if (!put(message.data() + at, std::min(kPacketSize, message.size() - at)))
                return false;
            std::this_thread::sleep_until(due);
        }
    }
    // The short packet that ends the transfer.
    if (t.short_end && message.size() % kPacketSize == 0 && !put(message.data(), 0))
        return false;
    return true;
}

// A stream: the same message, one write (one request) each, back to back or
// each at its time, without the queue's bookkeeping between them.  gadgetfs
// has one request of an endpoint at a time for write(); the kernel's native
// AIO, which would queue several, blocked in io_submit on the guest kernel.
bool GadgetTransport::Impl::write_stream(Endpoint &ep, const Transfer &t)
{
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < t.copies; i++) {
        if (t.per_second)
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(i * 1000000000ULL / t.per_second));
        for (;;) {
            if (write(ep.fd, t.bytes.data(), t.bytes.size()) >= 0)
                break;
            if (errno != EINTR || ep.worker.stop) {
                std::fprintf(stderr, "vantrel-gadget: stream 0x%02x: %s\n", ep.address,
                             std::strerror(errno));
                return false;
            }
        }
    }
    return true;
}

// gadgetfs halts an endpoint on I/O in the wrong direction (which fails with
// EBADMSG); the controller refuses to halt an IN endpoint with a transfer
// queued, so this runs on the endpoint's own thread, between transfers.
void GadgetTransport::Impl::halt_now(Endpoint &ep)
{
    char c = 0;
    const ssize_t r = is_in(ep.address) ? read(ep.fd, &c, 1) : write(ep.fd, &c, 1);
    const int err = errno;
    std::lock_guard<std::mutex> lock(mutex);
    if (r < 0 && err == EBADMSG)
        ep.halts++;
    else
        log("halt 0x%02x: %s", ep.address, std::strerror(err));
    cv.notify_all();
}

void GadgetTransport::Impl::in_loop(Endpoint &ep)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!ep.worker.stop) {
        cv.wait(lock, [&] { return ep.worker.stop || ep.halt_pending || !ep.queue.empty(); });
        if (ep.worker.stop)
            break;
        if (ep.halt_pending) {
            ep.halt_pending = false;
            lock.unlock();
            halt_now(ep);
            lock.lock();
            continue;
        }
        Transfer t = ep.queue.front();
        ep.writing = true;
        lock.unlock();
        if (options.verbose && ep.address == kEpDataIn && t.bytes.size() <= 4)
            log("in 0x81: %zu bytes %02x %02x", t.bytes.size(), t.bytes.empty() ? 0u : t.bytes[0],
                t.bytes.size() < 2 ? 0u : t.bytes[1]);
        const bool ok = t.copies > 1 ? write_stream(ep, t) : write_all(ep, t);
        lock.lock();
        ep.writing = false;
        if (ok)
            ep.in_bytes += t.bytes.size() * t.copies;
        if (!ep.queue.empty() && (ok || !ep.worker.stop))
            ep.queue.pop_front();
        cv.notify_all();
    }
}

// Reads of up to 512 bytes: the controller fills one with the host's packets
// in a single frame, where reads of one packet each would leave it NAKing
// until the next.  A read ends at a short packet, so packet boundaries and a
// zero-length packet after a multiple of 64 bytes are known; each read is
// logged as its packets, all with the time the read returned.
void GadgetTransport::Impl::out_loop(Endpoint &ep)
{
    constexpr std::size_t kRead = 8 * kPacketSize;
    std::uint8_t buf[kRead];
    while (!ep.worker.stop) {
        bool halt = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            halt = ep.halt_pending;
            ep.halt_pending = false;
        }
        if (halt) {
            halt_now(ep);
            continue;
        }
        const ssize_t r = read(ep.fd, buf, sizeof buf);
        if (r < 0) {
            if (errno != EINTR) {
                log("read 0x%02x: %s", ep.address, std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        const auto n = static_cast<std::size_t>(r);
        const auto now = Clock::now();
        log("out 0x%02x: %zu bytes, first %02x", ep.address, n, n ? buf[0] : 0u);
        std::vector<OutUrb> packets;
        for (std::size_t at = 0; at < n; at += kPacketSize) {
            OutUrb u;
            u.endpoint = ep.address;
            u.data.assign(buf + at, buf + std::min(n, at + kPacketSize));
            u.time = now;
            packets.push_back(std::move(u));
        }
        if (n < kRead && n % kPacketSize == 0) { // ended by a zero-length packet
            OutUrb u;
            u.endpoint = ep.address;
            u.time = now;
            packets.push_back(std::move(u));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &u : packets) {
                u.seq = ++seq;
                out_log.push_back(u);
            }
            cv.notify_all();
        }
        std::lock_guard<std::mutex> lock(listener_mutex);
        if (out_listener)
            for (const auto &u : packets)
                out_listener(u);
    }
}

// --- the public side ----------------------------------------------------------------------

bool GadgetTransport::wait_configured(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->configured; });
}

void GadgetTransport::send_message(const Bytes &message, std::uint8_t ep)
{
    Impl::Endpoint &e = impl_->eps[endpoint_index(ep)];
    if (!is_in(ep))
        throw std::invalid_argument("vantrel-gadget: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->plugged)
        return;
    e.queue.push_back(Impl::Transfer{message, true});
    impl_->cv.notify_all();
}

void GadgetTransport::stream(const Bytes &message, std::uint64_t copies, unsigned per_second)
{
    Impl::Endpoint &e = impl_->eps[endpoint_index(kEpDataIn)];
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->plugged || copies == 0)
        return;
    e.queue.push_back(Impl::Transfer{message, false, copies, per_second});
    impl_->cv.notify_all();
}

void GadgetTransport::send_debug(const Bytes &bytes)
{
    Impl::Endpoint &e = impl_->eps[endpoint_index(kEpDebugIn)];
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->plugged)
        return;
    // One transfer without the zero-length packet at its end: the host sees
    // packets of at most 64 bytes (an empty argument: one zero-length packet).
    e.queue.push_back(Impl::Transfer{bytes, bytes.empty()});
    impl_->cv.notify_all();
}

std::uint64_t GadgetTransport::in_bytes(std::uint8_t ep) const
{
    const Impl::Endpoint &e = impl_->eps[endpoint_index(ep)];
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return e.in_bytes;
}

bool GadgetTransport::wait_in_delivered(std::uint8_t ep, milliseconds timeout) const
{
    const Impl::Endpoint &e = impl_->eps[endpoint_index(ep)];
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return e.queue.empty() && !e.writing; });
}

std::vector<OutUrb> GadgetTransport::out_packets(std::uint8_t ep) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<OutUrb> r;
    for (const auto &u : impl_->out_log)
        if (ep == 0 || u.endpoint == ep)
            r.push_back(u);
    return r;
}

bool GadgetTransport::wait_out_bytes(std::uint8_t ep, std::size_t total_bytes,
                                     milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto &u : impl_->out_log)
            if (u.endpoint == ep)
                n += u.data.size();
        return n >= total_bytes;
    });
}

void GadgetTransport::clear_out()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->out_log.clear();
}

void GadgetTransport::halt(std::uint8_t ep)
{
    Impl &d = *impl_;
    Impl::Endpoint &e = d.eps[endpoint_index(ep)];
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.configured)
        return;
    const int before = e.halts;
    e.halt_pending = true;
    d.cv.notify_all();
    if (is_in(ep))
        return; // the endpoint's thread halts it once its write is done
    // The OUT thread sits in read(): wake it until it has halted the endpoint.
    while (e.halts == before && e.worker.running && d.configured) {
        pthread_kill(e.worker.tid, SIGUSR1);
        d.cv.wait_for(lock, std::chrono::milliseconds(2));
    }
}

int GadgetTransport::halts(std::uint8_t ep) const
{
    const Impl::Endpoint &e = impl_->eps[endpoint_index(ep)];
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return e.halts;
}

bool GadgetTransport::wait_halts(std::uint8_t ep, int n, milliseconds timeout) const
{
    const Impl::Endpoint &e = impl_->eps[endpoint_index(ep)];
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return e.halts >= n; });
}

} // namespace vantrel_emu

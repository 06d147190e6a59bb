// The device model of the emulated bus: the umockdev testbed, each Device's
// plug and unplug (its node, sysfs entry and ioctl handler), its endpoints,
// the device-side IN queues and their pump, the OUT log, holds and the bus
// faults.
#include "bus_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace vantrel_emu
{

namespace
{

// Device descriptor, then the configuration with interface 0 (class 0xFF)
// and its endpoints; bytes 10-11 hold the product ID, byte 16 the index of
// the serial number string (0: none).
const char kDescriptorsHead[] = "12010002000000403c2e";
// The product ID's four hex digits go between the head and this piece, and the serial string index
// follows it; plug() joins them, so neither constant is a whole descriptor.
const char kDescriptorsMid[] = "00010102";

// The configuration descriptor, in hex, for these endpoints of interface 0.
std::string configuration_hex(const std::vector<EndpointInfo> &endpoints)
{
    // 9 bytes for the configuration, 9 for the interface and 7 for each endpoint. Four endpoints
    // give 46 (0x2e), written low byte first as "2e00".
    const std::size_t total = 9 + 9 + 7 * endpoints.size();
    char buf[64];
    std::snprintf(buf, sizeof buf, "010902%02x%02x010100803209040000%02xff000000",
                  static_cast<unsigned>(total & 0xFF), static_cast<unsigned>(total >> 8),
                  static_cast<unsigned>(endpoints.size()));
    std::string hex = buf;
    // Each endpoint adds 14 hex digits, the 7 bytes counted in total above. If this format
    // changes, that sum must change too, or the length in the header no longer fits.
    for (const EndpointInfo &e : endpoints) {
        std::snprintf(buf, sizeof buf, "0705%02x%02x%02x%02x00", e.address, e.attributes,
                      e.max_packet & 0xFF, e.max_packet >> 8);
        hex += buf;
    }
    return hex;
}

// USB device addresses run from 1 to 127; 0 belongs to a device that has no address yet.
constexpr int kMaxDevnum = 127;

Bus *g_bus = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// Bus

Bus::Bus() : impl_(std::make_unique<Impl>())
{
    impl_->testbed = umockdev_testbed_new();
    if (!impl_->testbed)
        throw std::runtime_error("vantrel-emu: can't create the umockdev testbed");
    // The returned string belongs to the caller, so it is copied into a std::string and then
    // freed.
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

// Defined here, where Impl is a complete type; the unique_ptr needs that to destroy it.
Bus::~Bus() = default;

// Later calls return the same Bus. That includes calls after shutdown(), which leaves g_bus set
// and the bus marked as shut down.
Bus &Bus::create()
{
    if (!g_bus)
        g_bus = new Bus();
    return *g_bus;
}

// Every Device constructor comes through here, so create() has to run before the first Device is
// made.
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
    // RTLD_NOLOAD gives a handle only if the library is already in the process, but it still takes
    // a reference, which is given back here.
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
    // Strong references, because a plug is otherwise owned by its handler: the unref in the loop
    // below could free it while it is still in use.
    std::vector<std::shared_ptr<Plug>> plugs;
    {
        // The bus mutex covers only the marking and the collecting. Once shut_down is set, plug()
        // and unplug() return without touching the testbed.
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
            // The host's URBs fail first; then whatever still waits to be reaped is released,
            // since nothing will be handed to a host any more.
            p->fail_all(-ENODEV);
            for (auto &u : p->reapable)
                u.release();
            p->reapable.clear();
            // A plug that was already pulled can live on while a host keeps its node open, and the
            // Device may have a newer plug by then. Only the current one is cleared.
            if (p->dev->plug == p)
                p->dev->plug.reset();
            p->dev->claimed = false;
            p->dev->cv.notify_all();
        }
        ungate_node(p->node);
        // unplug() has already detached a pulled plug and taken its handler, so both steps are
        // skipped for it.
        if (p->attached)
            umockdev_testbed_detach_ioctl(b.testbed, p->node.c_str(), nullptr);
        if (p->handler) {
            // Matches on the plug pointer, which removes all three signal connections made in
            // plug(). A host connection may keep the handler alive after the unref, and no
            // callback may run then.
            g_signal_handlers_disconnect_matched(p->handler, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, p.get());
            g_object_unref(p->handler);
            p->handler = nullptr;
        }
    }
    // The testbed goes last, because the detach calls above still need it.
    g_object_unref(b.testbed);
    b.testbed = nullptr;
    plugs.clear();
    // The Bus object itself stays: devices still alive only find it shut down.
}

// Numbers are handed out in rotation, so a replugged device normally comes back under a new one.
// The caller holds the bus mutex, which guards next_devnum and plugs.
int Bus::Impl::allocate_devnum()
{
    for (int tries = 0; tries < kMaxDevnum; ++tries) {
        const int n = next_devnum;
        // Steps 126 to 127 and 127 to 1, so the step never yields 0.
        next_devnum = next_devnum % kMaxDevnum + 1;
        bool used = false;
        for (auto &w : plugs) {
            auto p = w.lock();
            // A plug that is gone or detached no longer occupies its number, even if a host still
            // keeps it alive.
            used = used || (p && p->attached && p->devnum == n);
        }
        if (!used)
            return n;
    }
    throw std::runtime_error("vantrel-emu: no free device number on the bus");
}

// The loader reads LD_PRELOAD only when a program starts, so the process sets it and executes
// itself again with the same arguments. Call this early in main(): anything done before it is done
// twice.
void ensure_preloaded(int argc, char **argv)
{
    (void)argc;
    // The marker variable stops a loop: if the preload still isn't loaded after one restart, the
    // program goes on without it.
    if (Bus::preloaded() || std::getenv("VANTREL_EMU_REEXEC"))
        return;
    std::string preload = "libumockdev-preload.so.0";
    // Libraries that were already preloaded stay in the list, ahead of the umockdev one.
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload = std::string(old) + ":" + preload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("VANTREL_EMU_REEXEC", "1", 1);
    // On success this doesn't return; the lines after it run only when the exec failed.
    execv("/proc/self/exe", argv);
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
        // The port is taken once for each Device and stays the same over replugs, unlike the
        // device number.
        impl_->port = impl_->bus->next_port++;
    }
    impl_->pid = options.pid;
    impl_->pps = options.packets_per_second;
    // USB has 15 endpoint numbers besides 0, each in two directions, which makes 30.
    if (options.endpoints.size() > 30)
        throw std::invalid_argument("vantrel-emu: at most 30 endpoints");
    impl_->endpoints = options.endpoints;
    set_serial(0, options.serial);
    // A plain pointer is enough for the thread, because the destructor joins it before giving up
    // its share of the Impl.
    impl_->pump = std::thread([d = impl_.get()] { d->run_pump(); });
    // Plugging comes last: a host may react at once, and by then the endpoints, the serial and the
    // pump have to be in place.
    if (options.plug)
        plug(options.pid);
}

Device::~Device()
{
    // First, while the plug listener is still set, so that it hears of the removal. Plugs that
    // hosts keep open hold their own share of the Impl and may outlive this object.
    unplug();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex, so the pump can't miss it between its check and its wait. The join
        // comes after the unlock, because the pump needs the mutex to wake up and leave.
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
    // Copied under the lock and called after both mutexes are free, so the listener may call back
    // into the Device.
    std::function<void(bool, std::uint16_t)> listener;
    {
        // Held for the whole plug, as in unplug(), so the two can't interleave. The order is the
        // bus mutex first, then the device mutex; taking them the other way round could deadlock.
        std::lock_guard<std::mutex> block(b.mutex);
        if (b.shut_down)
            return;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // A device that is already plugged stays as it is, even if pid differs; replug() is
            // the way to change it.
            if (d.plug)
                return;
        }
        auto p = std::make_shared<Plug>();
        p->dev = impl_;
        p->pid = pid;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // The serial is fixed at this moment for the life of the plug.
            p->serial = d.serials.of(pid);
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
        // node is the path a host uses; fifo_path is where it really lies, below the testbed's
        // root.
        p->fifo_path = b.root + p->node;
        // mkfifo fails if the path exists, and a number used before may have left a node behind.
        unlink(p->fifo_path.c_str());
        if (mkfifo(p->fifo_path.c_str(), 0666) != 0)
            throw std::runtime_error("vantrel-emu: mkfifo " + p->fifo_path + ": " +
                                     std::strerror(errno));
        // Opened for reading and writing, the FIFO needs no other process at its far end, and with
        // O_NONBLOCK a write to a full FIFO returns instead of hanging.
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
        // Has to come before the node is attached and announced, or a host could see POLLOUT with
        // nothing to reap.
        p->block();

        p->handler = umockdev_ioctl_base_new();
        // The handler owns the plug: it is freed with the handler, once the
        // testbed and every host connection have let go of it.
        g_object_set_data_full(
            G_OBJECT(p->handler), "vantrel-plug", new std::shared_ptr<Plug>(p),
            [](gpointer data) { delete static_cast<std::shared_ptr<Plug> *>(data); });
        // The callbacks get a bare pointer, which stays valid because the handler they belong to
        // owns the plug.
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
        // From here on allocate_devnum() treats the number as taken, once the plug is in the list
        // below.
        p->attached = true;
        // Drops entries whose plug has been freed, so that the list doesn't grow with every
        // replug.
        b.plugs.erase(std::remove_if(b.plugs.begin(), b.plugs.end(),
                                     [](const std::weak_ptr<Plug> &w) { return w.expired(); }),
                      b.plugs.end());
        b.plugs.push_back(p);

        // Low byte first, as descriptors store it: 0x2331 becomes "3123".
        std::snprintf(buf, sizeof buf, "%02x%02x", pid & 0xFF, pid >> 8);
        std::string descriptors = std::string(kDescriptorsHead) + buf + kDescriptorsMid;
        std::snprintf(buf, sizeof buf, "%02x", p->serial.empty() ? 0 : kSerialIndex);
        std::vector<EndpointInfo> endpoints;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            endpoints = d.endpoints;
        }
        descriptors += std::string(buf) + configuration_hex(endpoints);
        char text[1024];
        // The doubled backslashes put a literal \n into the text, which umockdev turns into the
        // newline that sysfs values end with. The minor number follows the kernel's rule of 128
        // for each bus: device 5 on bus 1 would be 189:4, on bus 2 189:132.
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
                      "E: PRODUCT=2e3c/%x/100\nA: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=12\\n\n"
                      "A: bConfigurationValue=1\\n\nA: idVendor=2e3c\\n\nA: idProduct=%04x\\n\n"
                      "A: dev=189:%d\nH: descriptors=%s\n",
                      devpath.c_str(), p->node.c_str(), pid, kBusNumber, p->devnum, pid,
                      (kBusNumber - 1) * 128 + p->devnum - 1, descriptors.c_str());
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // The gate and the device's state are set before the sysfs entry exists, so a host
            // that finds the device can open and claim it at once.
            gate_node(p->node, d.open_gate);
            d.plug = p;
            d.pid = pid;
            d.devnum = p->devnum;
            d.node = p->node;
            d.serial = p->serial;
            d.claimed = false;
            // A halt ends with a new plug. Armed and permanent URB errors and the counters carry
            // over.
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
            // This reference keeps the plug alive to the end, past the handler's unref; the
            // listener call still reads its pid.
            p = d.plug;
        }
        if (!p || b.shut_down)
            return;
        // The order matters: libusb learns of the removal, then every URB the
        // host has pending fails, then the device leaves sysfs and /dev.
        umockdev_testbed_uevent(b.testbed, p->syspath.c_str(), "remove");
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // Marked as gone and emptied in one locked step, so no other thread sees a plugged
            // device whose URBs have already failed.
            p->gone = true;
            p->fail_all(-ENODEV);
            p->claimed_by = nullptr;
            d.claimed = false;
            d.plug.reset();
            // Packets the host never took are dropped, but the OUT log stays readable after the
            // unplug.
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
        // Frees the device number for allocate_devnum().
        p->attached = false;
        UMockdevIoctlBase *handler = nullptr;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            p->close_fifo_when_drained();
            // The handler is taken out under the mutex but released after it, since dropping a
            // reference may run cleanup code that shouldn't meet a held device mutex.
            std::swap(handler, p->handler);
        }
        g_object_unref(handler);
    }
    if (listener)
        listener(false, p->pid);
}

// The device comes back on the same port with a new plug, and a plug listener hears false and then
// true. On an unplugged device this is just plug().
void Device::replug(std::uint16_t pid)
{
    unplug();
    plug(pid);
}

bool Device::plugged() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plug != nullptr;
}

// Keeps its last value after an unplug, as do devnum(), devnode() and serial().
std::uint16_t Device::pid() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pid;
}

std::string Device::port() const
{
    // Read without the lock, since the port is set in the constructor and not changed afterwards.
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

// Takes effect at the next plug; a device that is plugged in keeps the serial it was plugged with,
// which is also what serial() returns.
void Device::set_serial(std::uint16_t pid, const std::string &serial)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->serials.set(pid, serial);
}

std::string Device::serial() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->serial;
}

std::vector<EndpointInfo> reader_endpoints()
{
    // Only the addresses are given here; the other fields take EndpointInfo's defaults.
    return {{kEpDataOut}, {kEpDataIn}, {kEpDebugOut}, {kEpDebugIn}};
}

void Device::refuse_submit(std::uint8_t ep, int err)
{
    // The EndpointFaults passed in isn't used: refusals are kept in arrays of their own, indexed
    // by the same slot.
    impl_->with_faults(ep, [&](EndpointFaults &) { impl_->submit_error[ep_slot(ep)] = err; });
}

int Device::submit_refusals(std::uint8_t ep) const
{
    return impl_->with_faults(
        ep, [&](EndpointFaults &) { return impl_->submit_refusals[ep_slot(ep)]; });
}

void Device::refuse_claim(int err)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->claim_error = err;
}

// Read only when plug() creates the node, so a device that is already plugged in isn't affected
// until it is replugged.
void Device::deny_open(bool deny)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->deny_open = deny;
}

void Device::refuse_open(int err)
{
    if (err != 0)
        gates_armed();
    // plug() hands this same gate to each new node, so the refusal acts on the current node and on
    // later ones.
    impl_->open_gate->error = err;
}

int Device::open_refusals() const
{
    return impl_->open_gate->refused;
}

int Device::claim_conflicts() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->claim_conflicts;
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
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->claimed; });
}

// True at once if nobody holds the claim, so also for a device that was never claimed or has been
// unplugged.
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
        // False while unplugged, even for n = 0, so the wait then lasts until a plug or the
        // timeout.
        return impl_->plug && static_cast<int>(impl_->plug->pending_in[in_index(ep)].size()) >= n;
    });
}

// Packets may be queued before a host asks for them, and while unplugged; the pump moves them once
// a URB is there. An empty packet is a zero-length one.
void Device::send_packet(std::uint8_t ep, const Bytes &packet)
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    if (packet.size() > kPacketSize)
        throw std::invalid_argument("vantrel-emu: a packet holds at most 64 bytes");
    std::lock_guard<std::mutex> lock(impl_->mutex);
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
    // Cuts full packets and leaves a last one below 64 bytes, which tells the host that the
    // message is over: 130 bytes go as 64, 64 and 2, and 128 bytes as 64, 64 and 0. All are queued
    // under one lock, so no other sender's packets get in between.
    for (; message.size() - at >= kPacketSize; at += kPacketSize)
        q.emplace_back(message.begin() + at, message.begin() + at + kPacketSize);
    q.emplace_back(message.begin() + at, message.end()); // short or zero-length
    impl_->cv.notify_all();
}

void Device::send_debug(const Bytes &bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto &q = impl_->in_queue[in_index(kEpDebugIn)];
    if (bytes.empty())
        q.emplace_back();
    // Unlike send_message(), this adds no closing packet: 128 bytes go as 64 and 64, so a longer
    // URB stays open. Only empty input queues a zero-length packet.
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
    // Packets already copied into a URB no longer count here, even if that URB is still pending.
    return static_cast<int>(impl_->in_queue[in_index(ep)].size());
}

bool Device::wait_in_delivered(std::uint8_t ep, milliseconds timeout) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    const int i = in_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] {
        // The queue must be empty and the host must have reaped each completed IN URB of this
        // endpoint. A URB that is only partly filled doesn't hold this up.
        return impl_->in_queue[i].empty() && (!impl_->plug || impl_->plug->reapable_in[i] == 0);
    });
}

void Device::set_pacing(unsigned packets_per_second)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pps = packets_per_second;
    // Wakes the pump, whose sleep was computed from the old rate.
    impl_->cv.notify_all();
}

std::uint64_t Device::in_packets_delivered(std::uint8_t ep) const
{
    if (!valid_in(ep))
        throw std::invalid_argument("vantrel-emu: not an IN endpoint");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts packets copied into URBs, less those that fail_pending() puts back in the queue.
    return impl_->delivered[in_index(ep)];
}

bool Device::Impl::deliverable(int i, Clock::time_point now) const
{
    // Needs a packet, a URB to take it, no halt and, when paced, its time reached. Index 0 is the
    // data endpoint and 1 the debug one. Call it with the mutex held; deliver() relies on it being
    // true.
    return plug && !in_queue[i].empty() && !plug->pending_in[i].empty() &&
           !faults[ep_slot(i == 0 ? kEpDataIn : kEpDebugIn)].halted &&
           (pps == 0 || now >= next_send[i]);
}

// Puts the next queued packet of IN endpoint i into the oldest pending URB;
// the URB completes on a short packet, when full, or on overflow.
void Device::Impl::deliver(int i, Clock::time_point now)
{
    Bytes packet = std::move(in_queue[i].front());
    in_queue[i].pop_front();
    Urb &u = plug->pending_in[i].front();
    const int room = u.length - u.filled;
    // Copies no more than fits. With a URB of 100 bytes, the first packet takes 64, and of a
    // second full one only 36 are copied; the URB then ends with -EOVERFLOW and the other 28 bytes
    // are lost.
    const int n = std::min<int>(room, static_cast<int>(packet.size()));
    if (n > 0)
        std::memcpy(u.buffer->data + u.filled, packet.data(), static_cast<std::size_t>(n));
    u.filled += n;
    delivered[i]++;
    if (pps)
        next_send[i] = std::max(next_send[i], now - std::chrono::seconds(1) / pps) +
                       std::chrono::microseconds(1000000 / pps);
    const bool overflow = static_cast<int>(packet.size()) > room;
    // For a URB of 512 bytes and a message of 130, filled goes 64, 128, 130, and the 2-byte packet
    // completes it. For 128 bytes the zero-length packet does so.
    if (overflow || packet.size() < kPacketSize || u.filled == u.length) {
        // Moved out before the pop, because u refers to the element being removed.
        Urb done = std::move(u);
        plug->pending_in[i].pop_front();
        done.packets.clear();
        plug->complete(done, overflow ? -EOVERFLOW : 0);
    } else {
        // Kept until the URB completes, so that fail_pending() can put the packets back if it
        // fails first.
        u.packets.push_back(std::move(packet));
    }
}

// One thread serves both IN endpoints. It holds the mutex except while waiting, so whatever
// changes the queues, the URBs, the pacing or stop must notify cv or the pump sleeps on.
void Device::Impl::run_pump()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        const auto now = Clock::now();
        bool any = false;
        // At most one packet for each endpoint per round, so a long queue on one doesn't hold back
        // the other.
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
            // Only an endpoint with both a packet and a URB sets a deadline; otherwise time alone
            // would change nothing, and a notification has to come.
            if (plug && !in_queue[i].empty() && !plug->pending_in[i].empty() && pps)
                wake = std::min(wake, next_send[i]);
        }
        // max() means no deadline. Neither wait has a condition of its own: a wake-up without
        // cause just runs the loop once more.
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
    // Endpoint 0 stands for both OUT endpoints; their logs are joined and put into one order by
    // seq.
    if (ep != 0) {
        if (!valid_out(ep))
            throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
        return impl_->out_log[out_index(ep)];
    }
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
    // The log and its cursor are read only under the lock, so a clear_out() during the wait is
    // harmless: both start again from zero and the wait goes on.
    auto &log = impl_->out_log[i];
    auto &c = impl_->cursor[i];
    if (!impl_->cv.wait_for(lock, timeout, [&] { return c.next < log.size(); }))
        return std::nullopt;
    // Moves the cursor that wait_out_message() shares, so mixing the two calls splits the stream
    // between them. The entry stays in the log, and held or failed URBs are returned as well.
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
        for (std::size_t k = c.next; k < log.size(); ++k) {
            // A message ends with a received URB whose size isn't a multiple of 64, or with an
            // empty one. URBs of 128 and 10 bytes make one message of 138; 128 and 0 make one of
            // 128.
            if (log[k].received() && log[k].data.size() % kPacketSize != 0)
                return k + 1;
            if (log[k].received() && log[k].data.empty())
                return k + 1;
        }
        // Ends are given as k + 1, so 0 is free to mean that no end has arrived yet.
        return 0;
    };
    std::size_t end = 0;
    // The whole range is searched again at each wake-up, because a held URB further back may have
    // been received since.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return (end = end_of_message()) != 0; }))
        return std::nullopt;
    Bytes message;
    for (; c.next < end; ++c.next) {
        // URBs that weren't received add no data, but the cursor moves past them too.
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
    // A total since the start or the last clear_out(), not bytes from now on. A held URB is added
    // only when it is released.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->out_bytes[i] >= total_bytes; });
}

bool Device::wait_out_count(std::uint8_t ep, std::size_t n, milliseconds timeout) const
{
    if (!valid_out(ep))
        throw std::invalid_argument("vantrel-emu: not an OUT endpoint");
    const int i = out_index(ep);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Counts log entries, so held and failed URBs are included.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->out_log[i].size() >= n; });
}

void Device::clear_out()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Log, total and cursor are reset together; a cursor left past the end of an emptied log would
    // hide new URBs. URBs on hold stay on hold.
    for (int i = 0; i < 2; ++i) {
        impl_->out_log[i].clear();
        impl_->out_bytes[i] = 0;
        impl_->cursor[i] = OutCursor{};
    }
}

void Device::set_out_hold(OutHold mode)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Changes the mode only; URBs already held wait for release_held_out().
    impl_->hold = mode;
}

void Device::hold_out_nth(std::uint8_t ep, int n)
{
    if (!valid_out(ep) || n < 1)
        throw std::invalid_argument("vantrel-emu: hold_out_nth needs an OUT endpoint and n >= 1");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Each call adds a countdown, so several can be open on one endpoint.
    impl_->hold_countdown[out_index(ep)].push_back(n);
}

// The pointer leads into a vector, so it is good only while the mutex is held and the log isn't
// changed. Null when clear_out() has dropped the entry.
OutUrb *Device::Impl::find_out(std::uint64_t seq)
{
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
    // Copies for the listener, which is called after the unlock and so may use the Device itself.
    std::vector<OutUrb> released;
    std::function<void(const OutUrb &)> listener;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Impl &d = *impl_;
        if (!d.plug)
            return;
        for (auto &u : d.plug->held_out) {
            u.filled = u.length;
            // If clear_out() removed the entry, the URB still completes for the host, but it isn't
            // counted and the listener isn't told.
            if (OutUrb *r = d.find_out(u.seq)) {
                r->held = false;
                d.out_bytes[out_index(u.ep)] += r->data.size();
                released.push_back(*r);
            }
            d.plug->complete(u, 0);
        }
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
    // Callers copy the listener before they call it, so the old one may still be running, or about
    // to run, when this returns.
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
    const auto i = static_cast<std::size_t>(error);
    if (i >= sizeof errnos / sizeof errnos[0])
        throw std::invalid_argument("vantrel-emu: unknown UrbError");
    return errnos[i];
}

// The status the next URB on ep ends with (a negative errno), counted; 0 when
// it goes through.  A halted endpoint STALLs before anything else can happen.
int Device::Impl::take_fault(std::uint8_t ep)
{
    EndpointFaults &f = faults[ep_slot(ep)];
    // Stalls have their own counter and leave the armed errors in place for when the halt is over.
    if (f.halted) {
        f.stalls++;
        return -EPIPE;
    }
    // A permanent error goes before the armed ones, which are used up one for each URB only while
    // none is set.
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
    // With no plug there is nothing to fail, and armed errors wait for later URBs. The caller
    // holds the mutex.
    if (!plug)
        return;
    if (valid_in(ep)) {
        const int i = in_index(ep);
        auto &q = plug->pending_in[i];
        while (!q.empty()) {
            const int status = take_fault(ep);
            // With two errors armed and three URBs pending, the first two fail and the third
            // stays, since take_fault() then returns 0.
            if (status == 0)
                break;
            Urb u = std::move(q.front());
            q.pop_front();
            // Inserted at the front in their old order: if A and B had been taken and C is queued,
            // the queue becomes A, B, C. The count goes down with them, so sending them again
            // doesn't count them twice.
            in_queue[i].insert(in_queue[i].begin(), u.packets.begin(), u.packets.end());
            delivered[i] -= u.packets.size();
            u.packets.clear();
            u.filled = 0;
            plug->complete(u, status);
        }
    } else {
        auto &q = plug->held_out;
        for (auto it = q.begin(); it != q.end();) {
            // Both OUT endpoints share this list, so entries of the other one are stepped over.
            if (it->ep != ep) {
                ++it;
                continue;
            }
            const int status = take_fault(ep);
            if (status == 0)
                break;
            // Copied before the erase, which destroys the element and returns the next position.
            Urb u = *it;
            it = q.erase(it);
            if (OutUrb *r = find_out(u.seq)) {
                r->held = false;
                // The log entry keeps the failure, and out_bytes isn't raised, as the device never
                // got the data.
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
    // The reference may be taken before the lock, since the array doesn't move; the counter itself
    // is read only under it. plug() doesn't reset the counters, so n is a total, not a number of
    // new events.
    const EndpointFaults &f = faults[ep_slot(ep)];
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return f.*count >= n; });
}

void Device::fail_next_urbs(std::uint8_t ep, UrbError error, int n)
{
    if (n < 1)
        throw std::invalid_argument("vantrel-emu: fail_next_urbs needs n >= 1");
    impl_->with_faults(ep, [&](EndpointFaults &f) {
        // Adds to errors already armed. URBs pending now use them first, and what is left over
        // waits for later ones.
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
        // Clears the permanent error and the armed ones together; a halt stays, and so do the
        // counters.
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
        // An unplugged device can't be halted; plug() clears the flag anyway.
        if (!impl_->plug)
            return;
        f.halted = true;
        // A halted endpoint fails every URB pending on it, since take_fault() returns -EPIPE each
        // time.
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

// A Reader on the emulated bus: a Device of its own, plugged by the Reader
// once its models listen.
static std::unique_ptr<Device> reader_device(const Reader::Options &options)
{
    // Endpoints and serial keep the defaults of Device::Options; only the product ID and the
    // pacing come from the Reader's options.
    Device::Options d;
    d.pid = options.pid;
    d.plug = false;
    d.packets_per_second = options.packets_per_second;
    return std::make_unique<Device>(d);
}

// options is copied, not moved: reader_device() reads it in the same call, and the order in which
// arguments are evaluated isn't fixed.
Reader::Reader(Options options) : Reader(options, reader_device(options)) {}

} // namespace vantrel_emu

// The emulated device on the bus, seen through plain libusb calls.
#include "host_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <sys/resource.h>
#include <thread>
#include <time.h>

using namespace vantrel_emu;
using namespace host_side;

namespace
{

Device::Options run_device(std::uint16_t pid = kPidRun)
{
    Device::Options o;
    o.pid = pid;
    return o;
}

// The count takes in "." and "..", and for /proc/self/fd also the descriptor that opendir itself
// holds, so it is fit only for comparing with another count of the same directory. A directory
// that cannot be opened counts as 0.
int count_entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The emulated device answers the host's ioctls through umockdev, whose own
// thread in this process accepts a connection for each open of the device
// node and closes its end a moment after the host closed its own: a count
// taken right after a close may still hold it.  The count once those ends
// are closed: as soon as it is down to `floor`, else the least seen once it
// stopped coming down for a while (within a bound that only a hang reaches).
int settled_entries(const char *dir, int floor = 0)
{
    int least = count_entries(dir);
    // Ten rounds of 20 ms without a new minimum, about 200 ms, end the wait, and 100 rounds, about
    // 2 s, bound it. With the default floor of 0 the first condition does not end it early, since
    // "." and ".." are counted too.
    for (int i = 0, steady = 0; i < 100 && least > floor && steady < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int n = count_entries(dir);
        // Compared with the old minimum, so this must come before `least` is updated. Only a new
        // low restarts the steady run: for counts 14, 13, 15, 13 it goes 0, 1, 2, because a
        // passing rise is no progress.
        steady = n < least ? 0 : steady + 1;
        least = std::min(least, n);
    }
    return least;
}

// CPU time of the calling thread alone, so both readings of a difference have to be taken on the
// thread being measured.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time of every thread in the process, which takes in the emulation's own threads
// as well as the test's.
double process_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(EmuBus, EnumeratesWithItsDescriptorsAndIsClaimed)
{
    Device dev(run_device(kPidRun2));
    Host host;
    ASSERT_TRUE(host.listed(kPidRun2));
    libusb_device *d = nullptr;
    host.h = libusb_open_device_with_vid_pid(host.ctx, kVid, kPidRun2);
    ASSERT_NE(host.h, nullptr);
    // The device pointer carries no reference of its own; it holds good here because the handle
    // stays open.
    d = libusb_get_device(host.h);
    EXPECT_EQ(libusb_get_bus_number(d), kBusNumber);
    EXPECT_EQ(libusb_get_device_address(d), dev.devnum());
    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, 0xFF);
    ASSERT_EQ(alt.bNumEndpoints, 4);
    // The loop compares by position, so the order of the endpoints in the descriptor is checked
    // too. Bit 0x80 marks the IN direction.
    const std::uint8_t eps[] = {0x01, 0x81, 0x02, 0x82};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(alt.endpoint[i].bEndpointAddress, eps[i]);
        // The low two bits of bmAttributes hold the transfer type; the rest is masked off.
        EXPECT_EQ(alt.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, 64);
    }
    libusb_free_config_descriptor(cfg);

    // Opening the node is not yet a claim: the device reports one only after the interface has
    // been claimed.
    EXPECT_FALSE(dev.claimed());
    ASSERT_EQ(libusb_claim_interface(host.h, 0), 0);
    EXPECT_TRUE(dev.wait_claimed(1s));
    EXPECT_EQ(libusb_release_interface(host.h, 0), 0);
    EXPECT_TRUE(dev.wait_released(1s));
}

TEST(EmuBus, ClaimIsRefusedUntilAllowed)
{
    Device dev(run_device());
    dev.refuse_claim();
    Host host;
    host.h = libusb_open_device_with_vid_pid(host.ctx, kVid, kPidRun);
    ASSERT_NE(host.h, nullptr);
    EXPECT_EQ(libusb_claim_interface(host.h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_FALSE(dev.claimed());
    dev.allow_claim();
    EXPECT_EQ(libusb_claim_interface(host.h, 0), 0);
    // The refused attempt is counted as well as the granted one.
    EXPECT_EQ(dev.claim_attempts(), 2);
}

// libusb_open of the first 2E3C:pid in the list: libusb's answer, the handle
// in `h` on success.
int open_listed(Host &host, std::uint16_t pid, libusb_device_handle **h)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(host.ctx, &list);
    // This stays the answer when nothing matches, and also when the list could not be read: `n` is
    // then negative and the loop does not run.
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVid &&
            d.idProduct == pid) {
            // Opened from the list because libusb_open_device_with_vid_pid gives only a null
            // handle on failure, and the callers need the error code. The search ends at the first
            // match even if its open fails, so a refusal is not hidden by a later device.
            rc = libusb_open(list[i], h);
            break;
        }
    }
    // The 1 drops the list's reference on each device. An opened handle keeps a reference of its
    // own, so it outlives the list.
    libusb_free_device_list(list, 1);
    return rc;
}

// The open of the node fails as the kernel's permission check makes it fail,
// for root too, through a replug, until it is allowed; a twin on the bus
// opens all along.
TEST(EmuBus, OpenIsRefusedUntilAllowed)
{
    // `err` is the errno that the open of the node fails with, `libusb_code` what libusb makes of
    // it.
    struct Case {
        int err;
        int libusb_code;
    };
    for (const Case c : {Case{EACCES, LIBUSB_ERROR_ACCESS}, Case{EIO, LIBUSB_ERROR_IO}}) {
        SCOPED_TRACE(c.err);
        Device dev(run_device()), twin(run_device(kPidRun2));
        dev.refuse_open(c.err);
        {
            Host host;
            libusb_device_handle *h = nullptr;
            EXPECT_EQ(open_listed(host, kPidRun, &h), c.libusb_code);
            EXPECT_EQ(h, nullptr);
            // Exactly one refusal: listing the bus did not open the node, and libusb did not try a
            // second time.
            EXPECT_EQ(dev.open_refusals(), 1);
            ASSERT_TRUE(host.open(kPidRun2));
            EXPECT_TRUE(twin.wait_claimed(1s));
        }
        // The first host is out of scope by now, so the replug meets no open handle. Neither the
        // refusal nor its counter is reset by it, hence the total of 2 below.
        dev.replug(kPidBoot);
        {
            Host host;
            libusb_device_handle *h = nullptr;
            EXPECT_EQ(open_listed(host, kPidBoot, &h), c.libusb_code);
            EXPECT_EQ(dev.open_refusals(), 2);
            dev.allow_open();
            // The same host and context get through once the open is allowed, with no further
            // replug. The counter stays at 2 because a successful open is not a refusal.
            ASSERT_EQ(open_listed(host, kPidBoot, &h), 0);
            host.h = h;
            EXPECT_EQ(libusb_claim_interface(host.h, 0), 0);
            EXPECT_TRUE(dev.wait_claimed(1s));
            EXPECT_EQ(dev.open_refusals(), 2);
        }
    }
}

TEST(EmuBus, SeveralDevicesAtOnce)
{
    Device boot(run_device(kPidBoot)), run(run_device(kPidRun));
    EXPECT_NE(boot.devnum(), run.devnum());
    Host host;
    EXPECT_TRUE(host.listed(kPidBoot));
    EXPECT_TRUE(host.listed(kPidRun));
    ASSERT_TRUE(host.open(kPidRun));
    EXPECT_TRUE(run.wait_claimed(1s));
    // A claim belongs to one device; the other on the same bus must not show it.
    EXPECT_FALSE(boot.claimed());
}

// --- serial numbers and the other strings, on endpoint 0 ---

Device::Options device_with_serial(std::uint16_t pid, const std::string &serial)
{
    Device::Options o = run_device(pid);
    // An empty string stands for a device without a serial number: its descriptor then has index 0
    // instead of 3.
    o.serial = serial;
    return o;
}

// The string at `index` under US English; libusb's result, the text in `text`.
int read_string(libusb_device_handle *h, std::uint8_t index, std::string &text)
{
    // Room for the longest string, 126 characters, and the terminating zero that libusb adds.
    unsigned char buf[128];
    const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    // On an error `n` is negative and `text` is emptied, so a caller does not see the text of an
    // earlier read.
    text = n > 0 ? std::string(reinterpret_cast<char *>(buf), static_cast<std::size_t>(n)) : "";
    return n;
}

TEST(EmuBus, SerialNumberIsAStringOnlyWhenTheDeviceHasOne)
{
    const struct {
        std::uint16_t pid;
        std::string serial;
    } cases[] = {
        {kPidRun, "VT0042"},
        {kPidBoot, "x"},
        {kPidRun2, std::string(126, 'S')}, // the longest a descriptor holds
        {kPidRun, ""},
        {kPidBoot, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial + " under " + std::to_string(c.pid));
        Device dev(device_with_serial(c.pid, c.serial));
        EXPECT_EQ(dev.serial(), c.serial);
        Host host;
        const SerialNumber s = read_serial(host, c.pid);
        ASSERT_TRUE(s.found);
        // Index 0 in a device descriptor means that there is no such string.
        EXPECT_EQ(s.index, c.serial.empty() ? 0 : 3);
        EXPECT_EQ(s.text, c.serial);
        // Manufacturer and product are there either way; without a serial
        // number, its index is a request the device stalls.
        host.h = libusb_open_device_with_vid_pid(host.ctx, kVid, c.pid);
        ASSERT_NE(host.h, nullptr);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(host.h), &d), 0);
        EXPECT_EQ(d.iManufacturer, 1);
        EXPECT_EQ(d.iProduct, 2);
        std::string text;
        EXPECT_GT(read_string(host.h, 1, text), 0);
        EXPECT_GT(read_string(host.h, 2, text), 0);
        // Compares two truths: the product string names the boot loader under kPidBoot and under
        // no other ID. `text` still holds string 2 here; the read of string 3 below would
        // overwrite it.
        EXPECT_EQ(text.find("boot loader") != std::string::npos, c.pid == kPidBoot) << text;
        if (c.serial.empty()) {
            // libusb reports a stalled control request as a pipe error.
            EXPECT_EQ(read_string(host.h, 3, text), LIBUSB_ERROR_PIPE);
        }
    }
}

TEST(EmuBus, ControlRequestsItDoesNotKnowStall)
{
    Device dev(device_with_serial(kPidRun, "VT0042"));
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    std::uint8_t buf[255];
    // Language IDs, and a string cut to the length asked for.
    ASSERT_EQ(libusb_get_string_descriptor(host.h, 0, 0, buf, sizeof buf), 4);
    // Length 4, type 3 for a string descriptor, then the one language ID 0x0409, low byte first.
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{4, 3, 0x09, 0x04}));
    ASSERT_EQ(libusb_get_string_descriptor(host.h, 3, 0x0409, buf, 4), 4);
    // The length byte tells the full size, 2 + 2 * 6 = 14 for the six characters, although only 4
    // bytes were asked for and sent. The host can thus see how much it missed.
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{2 + 2 * 6, 3, 'V', 0}));
    // For a descriptor request the high byte of `value` is the type and the low byte the index:
    // 0x0304 is string 4, which the device lacks. 0x0302 is string 2, which it has, so there it is
    // the interface as recipient that makes the request stall.
    const struct {
        const char *what;
        std::uint8_t request_type, request;
        std::uint16_t value;
    } stalls[] = {
        {"a string index without a string", 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0304},
        {"a vendor request", 0xC0, 0x01, 0},
        {"a standard request to the interface", 0x81, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0302},
        {"a host-to-device request", 0x00, LIBUSB_REQUEST_SET_FEATURE, 1},
    };
    for (const auto &c : stalls) {
        // Bit 0x80 of the request type gives the direction. The host-to-device request is sent
        // with length 0 and so has no data stage.
        const bool in = c.request_type & 0x80;
        EXPECT_EQ(libusb_control_transfer(host.h, c.request_type, c.request, c.value, 0, buf,
                                          in ? 64 : 0, 1000),
                  LIBUSB_ERROR_PIPE)
            << c.what;
    }
    // A stall ends one request: the next is answered, and the bulk endpoints
    // are not halted.
    std::string text;
    EXPECT_EQ(read_string(host.h, 3, text), 6);
    EXPECT_EQ(text, "VT0042");
    dev.send_message(Bytes{7});
    Bytes m;
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, Bytes{7});
    EXPECT_EQ(dev.urb_stalls(kEpDataIn), 0);
}

// A program that holds the reader is not disturbed by another that reads its
// serial number: no claim is needed for endpoint 0.
TEST(EmuBus, SerialNumberIsReadWhileAnotherHostHoldsTheDevice)
{
    Device dev(device_with_serial(kPidRun, "VT0042"));
    Host holder, reader;
    ASSERT_TRUE(holder.open(kPidRun));
    InRing ring;
    ring.submit(holder.h, kEpDataIn, 4);
    // The transfers must have reached the device before the second host starts, or the count of 4
    // below would prove nothing.
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 4, 2s));
    EXPECT_EQ(read_serial(reader, kPidRun).text, "VT0042");
    EXPECT_TRUE(dev.claimed());
    // Still all four: the other host's read neither cancelled nor used up any of them.
    EXPECT_EQ(dev.in_pending(kEpDataIn), 4);
    dev.send_message(Bytes{1, 2});
    ASSERT_TRUE(pump(holder.ctx, [&] { return ring.done.size() == 1; }));
    EXPECT_EQ(ring.done[0].data, (Bytes{1, 2}));
    // Three of the four transfers are still outstanding, so the ring is finished while the
    // holder's handle and context are still open.
    ring.finish(holder.ctx);
}

TEST(EmuBus, SerialNumberByProductIdFromTheNextPlug)
{
    Device dev(device_with_serial(kPidRun, "VT0001"));
    dev.set_serial(kPidBoot, ""); // a boot loader without one
    Host host;
    // Replugs first, then reads, as a new serial number shows only from the next plug. It also
    // checks that the device's own idea of its serial number agrees with what the host reads.
    auto serial_under = [&](std::uint16_t pid) {
        dev.replug(pid);
        const SerialNumber s = read_serial(host, pid);
        EXPECT_TRUE(s.found) << pid;
        EXPECT_EQ(dev.serial(), s.text);
        return s.text;
    };
    EXPECT_EQ(read_serial(host, kPidRun).text, "VT0001");
    EXPECT_EQ(serial_under(kPidBoot), "");
    // kPidRun2 has no entry of its own yet, so it falls back to the number given at construction;
    // the empty one set for kPidBoot does not spread to it.
    EXPECT_EQ(serial_under(kPidRun2), "VT0001");
    dev.set_serial(kPidRun2, "VT0001-2");
    EXPECT_EQ(read_serial(host, kPidRun2).text, "VT0001") << "changed before the next plug";
    EXPECT_EQ(serial_under(kPidRun2), "VT0001-2");
    // A serial number for every product ID forgets the ones of their own.
    dev.set_serial(0, "VT0002");
    // Both earlier settings are gone, the empty one for kPidBoot and "VT0001-2" for kPidRun2.
    EXPECT_EQ(serial_under(kPidBoot), "VT0002");
    EXPECT_EQ(serial_under(kPidRun2), "VT0002");
    // 127 characters would need 2 + 2 * 127 = 256 bytes, one more than the descriptor's length
    // byte can express.
    EXPECT_THROW(dev.set_serial(0, std::string(127, 'S')), std::invalid_argument);
    // A hostile device's bytes travel as they are, one code unit each.
    dev.set_serial(0, std::string("A\0\x1b\xe9", 4));
    dev.replug(kPidRun);
    ASSERT_TRUE(host.open(kPidRun));
    std::uint8_t raw[16] = {};
    // Read as a raw descriptor because libusb's ASCII call would replace 0xe9 with a question
    // mark. Four characters give 2 + 2 * 4 = 10 bytes, and the embedded zero does not end the
    // string.
    ASSERT_EQ(libusb_get_string_descriptor(host.h, 3, 0x0409, raw, sizeof raw), 10);
    EXPECT_EQ(Bytes(raw, raw + 10), (Bytes{10, 3, 'A', 0, 0, 0, 0x1b, 0, 0xe9, 0}));
}

// The configuration descriptor shows the endpoints the device is given, and
// usbfs refuses URBs on an endpoint it lacks, or on one refused on purpose.
TEST(EmuBus, TheConfigurationShowsTheEndpointsItIsGiven)
{
    Device::Options o = run_device();
    // Address, attributes, packet size; the first entry leaves the last two at their defaults. The
    // third has attributes 3, an interrupt endpoint, so the check below is not just for bulk ones.
    o.endpoints = {{0x01}, {0x81, 2, 512}, {0x02, 3, 8}}; // no 0x82
    Device dev(o);
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(host.h), &cfg), 0);
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(alt.endpoint[i].bEndpointAddress, o.endpoints[i].address);
        EXPECT_EQ(alt.endpoint[i].bmAttributes, o.endpoints[i].attributes);
        EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, o.endpoints[i].max_packet);
    }
    libusb_free_config_descriptor(cfg);
    // Returns what libusb_submit_transfer answered. `buf` and `done` live on this call's stack, so
    // an accepted transfer is cancelled and its callback awaited before returning.
    auto submit = [&](std::uint8_t ep) {
        std::uint8_t buf[64];
        bool done = false;
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, host.h, ep, buf, sizeof buf,
            [](libusb_transfer *x) { *static_cast<bool *>(x->user_data) = true; }, &done, 0);
        const int rc = libusb_submit_transfer(t);
        // A transfer that was refused at submission gets no callback and can be freed straight
        // away; waiting for `done` would then run into the time limit.
        if (rc == 0) {
            libusb_cancel_transfer(t);
            EXPECT_TRUE(pump(host.ctx, [&] { return done; }));
        }
        libusb_free_transfer(t);
        return rc;
    };
    EXPECT_EQ(submit(0x82), LIBUSB_ERROR_IO);
    // A URB on an endpoint that the device lacks counts as a refusal, just like one refused on
    // purpose.
    EXPECT_EQ(dev.submit_refusals(0x82), 1);
    EXPECT_EQ(submit(0x81), 0);
    dev.refuse_submit(0x81, ENOENT);
    EXPECT_EQ(submit(0x81), LIBUSB_ERROR_IO);
    // An errno of 0 lifts the refusal.
    dev.refuse_submit(0x81, 0);
    EXPECT_EQ(submit(0x81), 0);
    // Of the three submissions to 0x81 only the middle one was refused.
    EXPECT_EQ(dev.submit_refusals(0x81), 1);
}

// The port libusb sees for each device ("250-N" as Linux names it), kept
// across a replug under another product ID.
TEST(EmuBus, EachDeviceHasAPortOfItsOwn)
{
    Device a(run_device(kPidRun)), b(run_device(kPidRun2));
    EXPECT_NE(a.port(), b.port());
    Host host;
    auto port_seen = [&](std::uint16_t pid) {
        libusb_device_handle *h = nullptr;
        // After a replug the host may not list the device at once, so the open is tried again for
        // up to 150 times 20 ms, about 3 s.
        for (int tries = 0; !h && tries < 150; ++tries) {
            h = libusb_open_device_with_vid_pid(host.ctx, kVid, pid);
            if (!h)
                std::this_thread::sleep_for(20ms);
        }
        // Matches no port name, so a device that was not found fails the caller's comparison with
        // a readable text.
        if (!h)
            return std::string("none");
        std::uint8_t ports[7];
        const int n = libusb_get_port_numbers(libusb_get_device(h), ports, 7);
        // Builds the name as Linux does: bus, a dash, then the ports joined by dots, so ports 1
        // and 2 on bus 250 give "250-1.2". If the port numbers cannot be read, `n` is negative and
        // nothing follows the dash.
        std::string port = std::to_string(libusb_get_bus_number(libusb_get_device(h))) + "-";
        for (int i = 0; i < n; ++i)
            port += (i ? "." : "") + std::to_string(ports[i]);
        libusb_close(h);
        return port;
    };
    EXPECT_EQ(port_seen(kPidRun), a.port());
    EXPECT_EQ(port_seen(kPidRun2), b.port());
    // rfind with position 0 looks only at the start, so this asks whether the name begins with the
    // bus number.
    EXPECT_EQ(a.port().rfind(std::to_string(kBusNumber) + "-", 0), 0u) << a.port();
    a.replug(kPidBoot);
    EXPECT_EQ(port_seen(kPidBoot), a.port());
}

TEST(EmuBus, InTransfersCompleteInSubmissionOrder)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    // Packets queued before any URB is pending wait for one.
    const std::size_t sizes[] = {64, 6, 0};
    // The contents can be computed again from endpoint and number, which lets the final loop check
    // each transfer. Packet 4 has 4 % 3 = 1, so 6 bytes: the endpoint address, then five times 4.
    // A packet on the wrong endpoint or out of order shows in the bytes, unless it is empty.
    auto packet = [&](std::uint8_t ep, int i) {
        Bytes p(sizes[i % 3], static_cast<std::uint8_t>(i));
        if (!p.empty())
            p[0] = ep;
        return p;
    };
    for (int i = 0; i < 10; ++i) {
        dev.send_packet(kEpDataIn, packet(kEpDataIn, i));
        dev.send_packet(kEpDebugIn, packet(kEpDebugIn, i));
    }
    InRing data, debug;
    dev.set_pacing(0);
    data.submit(host.h, kEpDataIn, 100);
    debug.submit(host.h, kEpDebugIn, 100);
    ASSERT_TRUE(pump(host.ctx, [&] { return data.done.size() == 10 && debug.done.size() == 10; }));
    // 100 transfers less the 10 that took the queued packets.
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 90, 1s));
    EXPECT_EQ(dev.in_pending(kEpDataIn), 90);
    EXPECT_EQ(dev.in_pending(kEpDebugIn), 90);
    // Packets 10 to 99 meet the 90 transfers still pending, so transfer i has to carry packet i
    // over the whole run.
    for (int i = 10; i < 100; ++i) {
        dev.send_packet(kEpDataIn, packet(kEpDataIn, i));
        dev.send_packet(kEpDebugIn, packet(kEpDebugIn, i));
    }
    ASSERT_TRUE(pump(host.ctx, [&] { return data.outstanding == 0 && debug.outstanding == 0; }));
    EXPECT_EQ(dev.in_pending(kEpDataIn), 0);
    for (auto *ring : {&data, &debug}) {
        const std::uint8_t ep = ring == &data ? kEpDataIn : kEpDebugIn;
        ASSERT_EQ(ring->done.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            const auto &d = ring->done[static_cast<std::size_t>(i)];
            EXPECT_EQ(d.index, i) << "endpoint " << int(ep);
            EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
            EXPECT_EQ(d.data, packet(ep, i)) << "endpoint " << int(ep) << " transfer " << i;
        }
    }
    // Zero-length packets count too: every third one is empty, and each completes a transfer.
    EXPECT_EQ(dev.in_packets_delivered(kEpDataIn), 100u);
    data.finish(host.ctx);
    debug.finish(host.ctx);
}

TEST(EmuBus, MessagesArePacketisedAndLargeUrbsFillUp)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    const Bytes m128 = pattern(128), m70 = pattern(70);
    dev.send_message(m128);
    dev.send_message(m70);
    // An empty message still travels, as a single zero-length packet; the host must read it as a
    // message and not as silence.
    dev.send_message(Bytes{});
    Bytes m;
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, m128); // 64 + 64 + zero-length packet
    ASSERT_TRUE(host.read_message(m));
    // 64 + 6 bytes: the short second packet ends the message, with no zero-length one needed.
    EXPECT_EQ(m, m70);
    ASSERT_TRUE(host.read_message(m));
    EXPECT_TRUE(m.empty());
    // A 512-byte URB takes packets until a short one.
    dev.send_message(m128);
    std::uint8_t big[512];
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, big, sizeof big, &n, 1000), 0);
    // The URB ends at the zero-length packet after 64 + 64 bytes, well before its 512 are full. It
    // takes that packet with it, so nothing is left over for the next read.
    EXPECT_EQ(Bytes(big, big + n), m128);
    // More than the URB holds: overflow.
    dev.send_packet(kEpDataIn, pattern(64));
    std::uint8_t small[10];
    EXPECT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, small, sizeof small, &n, 1000),
              LIBUSB_ERROR_OVERFLOW);
    // A single packet may not exceed the endpoint's 64 bytes; longer data has to go through
    // send_message, which splits it.
    EXPECT_THROW(dev.send_packet(kEpDataIn, Bytes(65)), std::invalid_argument);
}

TEST(EmuBus, OutUrbsKeepTheirBoundaries)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    const Bytes data = pattern(600);
    ASSERT_EQ(host.write(kEpDataOut, Bytes(data.begin(), data.begin() + 512)), 512);
    // 88 bytes are 64 + 24, and the short packet ends the message begun by the 512 bytes before.
    ASSERT_EQ(host.write(kEpDataOut, Bytes(data.begin() + 512, data.end())), 88);
    ASSERT_EQ(host.write(kEpDataOut, pattern(128, 3)), 128);
    // The 128 bytes before are two full packets and end nothing by themselves; this empty write
    // does.
    ASSERT_EQ(host.write(kEpDataOut, Bytes{}), 0);
    ASSERT_EQ(host.write(kEpDebugOut, Bytes{1, 2, 3}), 3);

    // The record of URBs is separate from the messages: reading it takes nothing away from the
    // wait_out_message calls below.
    const auto urbs = dev.out_urbs(kEpDataOut);
    ASSERT_EQ(urbs.size(), 4u);
    EXPECT_EQ(urbs[0].data.size(), 512u);
    EXPECT_EQ(urbs[1].data.size(), 88u);
    EXPECT_EQ(urbs[2].data.size(), 128u);
    EXPECT_TRUE(urbs[3].data.empty());
    EXPECT_EQ(dev.out_urbs(kEpDebugOut).at(0).data, (Bytes{1, 2, 3}));
    EXPECT_EQ(dev.out_urbs().size(), 5u);

    auto m = dev.wait_out_message(kEpDataOut, 1s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, data); // 512 + 88 bytes: one message
    m = dev.wait_out_message(kEpDataOut, 1s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, pattern(128, 3)); // ended by the zero-length packet
    // Both messages have been taken. This wait is meant to run out, hence the short limit.
    EXPECT_FALSE(dev.wait_out_message(kEpDataOut, 50ms));
    auto u = dev.wait_out_urb(kEpDebugOut, 1s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->data.size(), 3u);
    // 600 + 128 = 728: bytes already handed out as messages still count.
    EXPECT_TRUE(dev.wait_out_bytes(kEpDataOut, 728, 1s));
}

TEST(EmuBus, HeldOutUrbMakesTheHostTimeOut)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    dev.hold_next_out(kEpDataOut);
    EXPECT_EQ(host.write(kEpDataOut, Bytes(512, 1), 30), LIBUSB_ERROR_TIMEOUT);
    // The hold was for one URB only, so the next write completes within the same 30 ms.
    EXPECT_EQ(host.write(kEpDataOut, Bytes(5, 2), 30), 5);
    // Only the second of the next writes is held.
    dev.hold_out_nth(kEpDataOut, 2);
    EXPECT_EQ(host.write(kEpDataOut, Bytes(512, 3), 30), 512);
    // The count for hold_out_nth starts at its call: the write of 512 was the first, this one is
    // the second.
    EXPECT_EQ(host.write(kEpDataOut, Bytes(488, 4), 30), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(host.write(kEpDataOut, Bytes(7, 5), 30), 7);
    const auto urbs = dev.out_urbs(kEpDataOut);
    // Writes that timed out are recorded as well, and keep their `held` mark after the host has
    // cancelled them.
    ASSERT_EQ(urbs.size(), 5u);
    const bool held[] = {true, false, false, true, false};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(urbs[static_cast<std::size_t>(i)].held, held[i]) << i;
    EXPECT_EQ(dev.out_held(), 0); // the host cancelled both
    // Everything held.
    dev.set_out_hold(OutHold::All);
    // This hold is given without an endpoint, and here it catches a write to the debug endpoint,
    // which no earlier hold touched.
    EXPECT_EQ(host.write(kEpDebugOut, Bytes(3, 6), 30), LIBUSB_ERROR_TIMEOUT);
    dev.set_out_hold(OutHold::None);
    EXPECT_EQ(host.write(kEpDebugOut, Bytes(3, 6), 30), 3);
}

TEST(EmuBus, UnplugFailsPendingTransfersAndRemovesTheDevice)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    InRing ring;
    ring.submit(host.h, kEpDataIn, 100);
    // All 100 must be pending at the device before the unplug, so that each of them is failed by
    // it and the time measured covers them all.
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 100, 2s));
    const auto t0 = Clock::now();
    dev.unplug();
    EXPECT_FALSE(dev.plugged());
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    const auto failed = Clock::now() - t0;
    for (const auto &d : ring.done)
        EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
    // The handle is still open; its use now gives an error in place of a wait for the timeout.
    EXPECT_EQ(host.write(kEpDataOut, Bytes{1}), LIBUSB_ERROR_NO_DEVICE);
    // The device leaves the host's list by an event of its own, which may come after the transfers
    // have failed, so events are pumped until it is gone.
    ASSERT_TRUE(pump(host.ctx, [&] { return !host.listed(kPidRun); }));
    std::printf("unplug: pending transfers failed after %.1f ms\n",
                std::chrono::duration<double, std::milli>(failed).count());
    ring.finish(host.ctx);
    host.close();
    // Destroying a device whose node the host still holds open is safe too.
    auto other = std::make_unique<Device>(run_device(kPidRun2));
    ASSERT_TRUE(host.open(kPidRun2));
    other.reset();
    EXPECT_EQ(host.write(kEpDataOut, Bytes{1}), LIBUSB_ERROR_NO_DEVICE);
}

TEST(EmuBus, UnplugReplugCyclesLeakNothing)
{
    Device dev(run_device());
    Host host;
    const std::uint16_t pids[] = {kPidRun, kPidBoot, kPidRun2};
    int fds = 0, threads = 0;
    double replug_ms = 0;
    for (int cycle = 0; cycle < 21; ++cycle) {
        const std::uint16_t pid = pids[cycle % 3];
        const auto t0 = Clock::now();
        // The device is already plugged in when constructed, under kPidRun, which is also the
        // first entry of `pids`; cycle 0 therefore skips the plug.
        if (cycle > 0)
            dev.plug(pid);
        ASSERT_TRUE(host.open(pid)) << "cycle " << cycle;
        replug_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        InRing ring;
        ring.submit(host.h, kEpDataIn, 10);
        ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 10, 2s));
        dev.send_message(Bytes{static_cast<std::uint8_t>(cycle)});
        ASSERT_TRUE(pump(host.ctx, [&] { return ring.done.size() == 1; }));
        EXPECT_EQ(ring.done[0].data, Bytes{static_cast<std::uint8_t>(cycle)});
        // Nine of the ten transfers are still pending, so every cycle also goes through the
        // failing of transfers.
        dev.unplug();
        ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
        ring.finish(host.ctx);
        host.close();
        ASSERT_TRUE(pump(host.ctx, [&] { return !host.listed(pid); }));
        // The baseline is taken after one whole cycle, so that descriptors and threads set up once
        // on first use are not mistaken for a leak.
        if (cycle == 0) {
            fds = settled_entries("/proc/self/fd");
            threads = settled_entries("/proc/self/task");
        }
    }
    // With the baseline as floor the wait ends as soon as the count is back down to it; a leak
    // uses up the steady rounds and then fails.
    EXPECT_LE(settled_entries("/proc/self/fd", fds), fds);
    EXPECT_LE(settled_entries("/proc/self/task", threads), threads);
    std::printf("replug to open: %.1f ms average over 20 cycles\n", replug_ms / 21);
}

TEST(EmuBus, IdleLinkCostsNoCpu)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    InRing data, debug;
    data.submit(host.h, kEpDataIn, 100);
    debug.submit(host.h, kEpDebugIn, 100);
    ASSERT_TRUE(dev.wait_in_pending(kEpDebugIn, 100, 2s));
    std::atomic<double> cpu{0};
    std::atomic<int> returns{0};
    // Read before the thread starts, so the process figure includes the event thread's share.
    const double process0 = process_cpu_seconds();
    std::thread events([&] {
        const double t0 = thread_cpu_seconds();
        const auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            // Set afresh for each call. With nothing to do, a call returns after 250 ms, which
            // makes about 8 returns in the 2 s; a loop woken over and over would pass the bound of
            // 100.
            timeval tv{0, 250000};
            libusb_handle_events_timeout(host.ctx, &tv);
            returns++;
        }
        cpu = thread_cpu_seconds() - t0;
    });
    // `cpu` gets its value only at the end of the thread, so the join has to come before it is
    // read.
    events.join();
    const double process = process_cpu_seconds() - process0;
    std::printf("idle: event thread %.3f s CPU, process %.3f s CPU, %d returns in 2 s\n",
                cpu.load(), process, returns.load());
    // Generous bounds: they catch a spinning poll, not a slow one.
    EXPECT_LT(cpu.load(), 0.2);
    // 0.4 s in 2 s is a fifth of one core for the whole process, the emulation included.
    EXPECT_LT(process, 0.4);
    EXPECT_LT(returns.load(), 100);
    data.finish(host.ctx);
    debug.finish(host.ctx);
}

TEST(EmuBus, PacingSpacesPackets)
{
    Device dev(run_device());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    dev.set_pacing(100); // 10 ms apart
    InRing ring;
    // All 20 transfers are submitted before the first packet is sent, so the pacing and not a lack
    // of transfers sets the time.
    ring.submit(host.h, kEpDataIn, 20);
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i)
        dev.send_packet(kEpDataIn, Bytes{1});
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    // 19 gaps of 10 ms: a generous lower bound only.
    EXPECT_GE(Clock::now() - t0, 150ms);
    ring.finish(host.ctx);
}

} // namespace

// Finding and opening the reader, over a fake device list: the boot loader
// first, a reader that fails passed over for the next one that opens, and,
// when none opens, the reason the host is told (wcid_link_problem()), from
// the first failure: libusb's ACCESS, BUSY and NOT_SUPPORTED say that this
// user may not open it, that another program holds it, that no driver serves
// it; a reader that left meanwhile is no reason (none is there); anything
// else is IO.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_devices.h"
#include "wcid/wcid.h"

namespace
{

using fakedevices::Device;
using Calls = std::vector<std::string>;

Device reader(uint16_t pid, int open_rc = 0, int claim_rc = 0)
{
    Device d;
    d.pid = pid;
    d.open_rc = open_rc;
    d.claim_rc = claim_rc;
    return d;
}

struct Opened {
    int32_t reason;
    libusb_device_handle *handle;
    uint16_t pid;
};

// Opens as the manager does, and makes the connection the open one on success.
Opened open_reader(std::vector<Device> devices, int list_rc = 0)
{
    fakedevices::set_devices(std::move(devices), list_rc);
    auto c = std::make_shared<wcid_connection>();
    Opened o{-1, nullptr, 0};
    o.reason = wcid_open_reader(*c);
    o.handle = c->handle;
    o.pid = c->pid;
    if (o.reason == WCID_OK)
        fakedevices::set_open(c);
    return o;
}

class OpenReader : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        EXPECT_EQ(fakedevices::lists_out(), 0) << "a device list was not freed";
        EXPECT_EQ(fakedevices::configs_out(), 0) << "a configuration was not freed";
        for (const std::string &f : fakedevices::faults())
            ADD_FAILURE() << f;
    }
};

// What a reader that fails at its open or at its claim tells the host.
struct Failure {
    const char *name;
    int rc;
    int32_t reason;
};
const Failure kFailures[] = {
    {"Access", LIBUSB_ERROR_ACCESS, WCID_ERR_ACCESS},
    {"Busy", LIBUSB_ERROR_BUSY, WCID_ERR_BUSY},
    {"NotSupported", LIBUSB_ERROR_NOT_SUPPORTED, WCID_ERR_NO_DRIVER},
    {"NoDevice", LIBUSB_ERROR_NO_DEVICE, WCID_ERR_NO_READER},
    {"Other", LIBUSB_ERROR_OTHER, WCID_ERR_IO},
    {"Io", LIBUSB_ERROR_IO, WCID_ERR_IO},
    {"NotFound", LIBUSB_ERROR_NOT_FOUND, WCID_ERR_IO},
    {"NoMem", LIBUSB_ERROR_NO_MEM, WCID_ERR_IO},
};

void PrintTo(const Failure &f, std::ostream *out)
{
    *out << f.name;
}

class OpenReaderFails : public OpenReader, public ::testing::WithParamInterface<Failure>
{
};

TEST_P(OpenReaderFails, AtTheOpen)
{
    const Opened o = open_reader({reader(WCID_PID_RUN1, GetParam().rc)});
    EXPECT_EQ(o.reason, GetParam().reason);
    EXPECT_EQ(o.handle, nullptr);
    EXPECT_EQ(fakedevices::calls(), (Calls{"open 0"}));
}

// The handle whose claim failed is closed again.
TEST_P(OpenReaderFails, AtTheClaim)
{
    const Opened o = open_reader({reader(WCID_PID_RUN1, 0, GetParam().rc)});
    EXPECT_EQ(o.reason, GetParam().reason);
    EXPECT_EQ(o.handle, nullptr);
    EXPECT_EQ(fakedevices::calls(), (Calls{"open 0", "claim 0", "close 0"}));
    EXPECT_EQ(fakedevices::open_handles(), 0);
}

// Whatever the failure, the reader is passed over for the next one that opens.
TEST_P(OpenReaderFails, TheNextReaderOpens)
{
    const Opened o = open_reader({reader(WCID_PID_BOOT, GetParam().rc),
                                  reader(WCID_PID_RUN1, 0, GetParam().rc), reader(WCID_PID_RUN1)});
    EXPECT_EQ(o.reason, WCID_OK);
    EXPECT_EQ(o.handle, fakedevices::handle_of(2));
    EXPECT_EQ(o.pid, WCID_PID_RUN1);
    EXPECT_EQ(fakedevices::open_handles(), 1);
}

INSTANTIATE_TEST_SUITE_P(Libusb, OpenReaderFails, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// Devices that are no reader are not even opened.
TEST_F(OpenReader, NoReaderInTheList)
{
    Device other_vendor = reader(WCID_PID_RUN1);
    other_vendor.vid = 0x1234;
    Device unreadable = reader(WCID_PID_RUN1);
    unreadable.descriptor_rc = LIBUSB_ERROR_IO;
    const std::vector<std::pair<const char *, std::vector<Device>>> lists = {
        {"an empty list", {}},
        {"another vendor's device", {other_vendor}},
        {"another product of the vendor", {reader(0x2333), reader(0x0001)}},
        {"a device whose descriptor can't be read", {unreadable}},
    };
    for (const auto &[what, devices] : lists) {
        SCOPED_TRACE(what);
        const Opened o = open_reader(devices);
        EXPECT_EQ(o.reason, WCID_ERR_NO_READER);
        EXPECT_EQ(o.handle, nullptr);
        EXPECT_EQ(fakedevices::calls(), Calls{});
    }
}

TEST_F(OpenReader, TheBootLoaderComesFirst)
{
    const Opened o =
        open_reader({reader(WCID_PID_RUN1), reader(WCID_PID_RUN2), reader(WCID_PID_BOOT)});
    EXPECT_EQ(o.reason, WCID_OK);
    EXPECT_EQ(o.pid, WCID_PID_BOOT);
    EXPECT_EQ(o.handle, fakedevices::handle_of(2));
    EXPECT_EQ(fakedevices::calls(), (Calls{"open 2", "claim 2"}));
}

// When none opens, the first failure is the reason, unless that reader had
// left: then the next failure is.
TEST_F(OpenReader, TheFirstFailureTells)
{
    struct Case {
        const char *what;
        std::vector<Device> devices;
        int32_t reason;
    };
    const Case cases[] = {
        {"busy, then not permitted",
         {reader(WCID_PID_RUN1, 0, LIBUSB_ERROR_BUSY), reader(WCID_PID_RUN1, LIBUSB_ERROR_ACCESS)},
         WCID_ERR_BUSY},
        {"not permitted, then busy",
         {reader(WCID_PID_RUN1, LIBUSB_ERROR_ACCESS), reader(WCID_PID_RUN1, 0, LIBUSB_ERROR_BUSY)},
         WCID_ERR_ACCESS},
        {"gone, then busy",
         {reader(WCID_PID_RUN1, LIBUSB_ERROR_NO_DEVICE),
          reader(WCID_PID_RUN1, 0, LIBUSB_ERROR_BUSY)},
         WCID_ERR_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Opened o = open_reader(c.devices);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(o.handle, nullptr);
        EXPECT_EQ(fakedevices::open_handles(), 0);
    }
}

// A device whose configuration lacks what the link needs is passed over, its
// reason WCID_ERR_CONFIGURATION, and its interface is never claimed.
TEST_F(OpenReader, TheConfigurationIsChecked)
{
    using Endpoint = Device::Endpoint;
    constexpr uint8_t bulk = LIBUSB_TRANSFER_TYPE_BULK;
    auto with = [](std::vector<Endpoint> endpoints, uint8_t interface_number = 0) {
        Device d = reader(WCID_PID_RUN1);
        d.endpoints = std::move(endpoints);
        d.interface_number = interface_number;
        return d;
    };
    const Endpoint out1{0x01, bulk, 64}, in1{0x81, bulk, 64}, out2{0x02, bulk, 64},
        in2{0x82, bulk, 64};
    Device unconfigured = reader(WCID_PID_RUN1);
    unconfigured.config_rc = LIBUSB_ERROR_NOT_FOUND;
    Device unreadable = reader(WCID_PID_RUN1);
    unreadable.config_rc = LIBUSB_ERROR_IO;
    const struct {
        const char *what;
        Device device;
        int32_t reason;
    } cases[] = {
        {"full speed", with({out1, in1, out2, in2}), WCID_OK},
        {"high speed",
         with({{0x01, bulk, 512}, {0x81, bulk, 512}, {0x02, bulk, 512}, {0x82, bulk, 512}}),
         WCID_OK},
        {"in another order, with one more", with({in2, {0x83, 3, 8}, out2, in1, out1}), WCID_OK},
        {"no 0x82", with({out1, in1, out2}), WCID_ERR_CONFIGURATION},
        {"no 0x81", with({out1, out2, in2}), WCID_ERR_CONFIGURATION},
        {"no endpoints", with({}), WCID_ERR_CONFIGURATION},
        {"0x81 an interrupt endpoint", with({out1, {0x81, 3, 64}, out2, in2}),
         WCID_ERR_CONFIGURATION},
        {"0x02 an isochronous endpoint", with({out1, in1, {0x02, 1, 64}, in2}),
         WCID_ERR_CONFIGURATION},
        {"8-byte packets", with({out1, {0x81, bulk, 8}, out2, in2}), WCID_ERR_CONFIGURATION},
        {"1023-byte packets", with({out1, in1, out2, {0x82, bulk, 1023}}), WCID_ERR_CONFIGURATION},
        {"no interface 0", with({out1, in1, out2, in2}, 1), WCID_ERR_CONFIGURATION},
        {"not configured", unconfigured, WCID_ERR_CONFIGURATION},
        {"configuration unreadable", unreadable, WCID_ERR_IO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Opened alone = open_reader({c.device});
        EXPECT_EQ(alone.reason, c.reason);
        if (alone.handle) {
            fakedevices::set_open(nullptr);
            continue;
        }
        EXPECT_EQ(fakedevices::calls(), (Calls{"open 0", "close 0"}));
        // Passed over for a reader beside it.
        const Opened next = open_reader({c.device, reader(WCID_PID_RUN1)});
        EXPECT_EQ(next.reason, WCID_OK);
        EXPECT_EQ(next.handle, fakedevices::handle_of(1));
        fakedevices::set_open(nullptr);
    }
}

// What a device sends as its serial number is stored and matched up to its
// first NUL, with '?' for every byte that is not printable ASCII.
TEST_F(OpenReader, SerialNumbersAreCleanedBeforeUse)
{
    const struct {
        std::string sent;
        std::string stored;
    } cases[] = {
        {"VT0001", "VT0001"},
        {std::string("A\0B", 3), "A"},
        {"\x1b]0;x\x07VT", "?]0;x?VT"},
        {"VT\r\n250-9", "VT??250-9"},
        {"$(id)`id`", "$(id)`id`"},
        {"\x7f\x80\xff", "???"},
        {std::string(63, 'S'), std::string(63, 'S')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(wcid_device_string(reinterpret_cast<const unsigned char *>(c.sent.data()),
                                     static_cast<int>(c.sent.size())),
                  c.stored);
        Device d = reader(WCID_PID_RUN1);
        d.serial = c.sent;
        ASSERT_EQ(wcid_reader_select(c.stored.c_str()), 0);
        const Opened o = open_reader({d});
        EXPECT_EQ(o.reason, WCID_OK);
        if (o.handle)
            fakedevices::set_open(nullptr);
    }
    EXPECT_EQ(wcid_device_string(nullptr, LIBUSB_ERROR_PIPE), "");
    ASSERT_EQ(wcid_reader_select(nullptr), 0);
}

TEST_F(OpenReader, NoDeviceListIsAnIoProblem)
{
    const Opened o = open_reader({reader(WCID_PID_RUN1)}, LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(o.reason, WCID_ERR_IO);
    EXPECT_EQ(o.handle, nullptr);
    EXPECT_EQ(fakedevices::calls(), Calls{});
}

} // namespace

// Among readers in one mode, the one at the lowest port, whatever the order
// of the device list; the bus comes first, then the port chain.
TEST_F(OpenReader, TheLowestPortInAMode)
{
    Device deep = reader(WCID_PID_RUN1);
    deep.ports = {2, 1};
    Device shallow = reader(WCID_PID_RUN2);
    shallow.ports = {2};
    Device high = reader(WCID_PID_RUN1);
    high.ports = {3};
    const Opened o = open_reader({high, deep, shallow});
    EXPECT_EQ(o.handle, fakedevices::handle_of(2));
}

// The host's choice: only the chosen reader is opened; by serial number, a
// reader is opened to read its serial and closed again when it is another;
// once seen, the chosen reader is followed by its port, also as a boot
// loader without a serial number.
TEST_F(OpenReader, OnlyTheChosenReader)
{
    Device boot = reader(WCID_PID_BOOT); // at port 1-1, no serial number
    Device a = reader(WCID_PID_RUN1);
    a.serial = "VT0001";
    Device b = reader(WCID_PID_RUN1);
    b.serial = "VT0002";
    struct Case {
        const char *name;
        const char *choice;
        std::vector<Device> devices;
        int32_t reason;
        int opened; // index, or -1
        Calls calls;
    } cases[] = {
        {"by port", "1-3", {boot, a, b}, WCID_OK, 2, {"open 2", "serial 2", "claim 2"}},
        {"by port, not there", "1-9", {boot, a, b}, WCID_ERR_NO_READER, -1, {}},
        {"by serial",
         "VT0002",
         {boot, a, b},
         WCID_OK,
         2,
         {"open 1", "serial 1", "close 1", "open 2", "serial 2", "claim 2"}},
        {"by serial, not there",
         "VT0009",
         {a},
         WCID_ERR_NO_READER,
         -1,
         {"open 0", "serial 0", "close 0"}},
        {"any again", "", {a, boot}, WCID_OK, 1, {"open 1", "claim 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wcid_reader_select(c.choice), 0);
        const Opened o = open_reader(c.devices);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(o.handle, c.opened < 0 ? nullptr : fakedevices::handle_of(size_t(c.opened)));
        EXPECT_EQ(fakedevices::calls(), c.calls);
        if (o.handle)
            fakedevices::set_open(nullptr);
    }
    // Chosen by serial and open at port 1-2: its boot loader there, which has
    // no serial number, is the chosen reader only once this library restarted
    // it, and only until that update ends or the chosen reader is back;
    // another boot loader, or another reader at that port, never is.
    ASSERT_EQ(wcid_reader_select("VT0002"), 0);
    Device b_at_2 = b;
    b_at_2.ports = {2};
    Device other_boot = reader(WCID_PID_BOOT);
    other_boot.ports = {1};
    Device b_boot = reader(WCID_PID_BOOT);
    b_boot.ports = {2};
    Device c_at_2 = reader(WCID_PID_RUN1);
    c_at_2.serial = "VT0009";
    c_at_2.ports = {2};
    auto open_b = [&] {
        ASSERT_EQ(open_reader({b_at_2}).reason, WCID_OK);
        fakedevices::set_open(nullptr);
    };
    open_b();
    EXPECT_EQ(open_reader({other_boot, b_boot}).reason, WCID_ERR_NO_READER) << "not restarted";
    open_b();
    ASSERT_EQ(open_reader({b_at_2}).reason, WCID_OK);
    wcid_open_restarting(2); // the 0x40 of an update of the second init
    fakedevices::set_open(nullptr);
    EXPECT_EQ(open_reader({c_at_2}).reason, WCID_ERR_NO_READER) << "another reader at the port";
    const Opened o = open_reader({other_boot, b_boot});
    EXPECT_EQ(o.reason, WCID_OK);
    EXPECT_EQ(o.pid, WCID_PID_BOOT);
    EXPECT_EQ(o.handle, fakedevices::handle_of(1));
    EXPECT_TRUE(wcid_open_still_chosen());
    // The same choice again changes nothing.
    ASSERT_EQ(wcid_reader_select("VT0002"), 0);
    EXPECT_TRUE(wcid_open_still_chosen());
    fakedevices::set_open(nullptr);
    // An update of the first init, left behind by a stop, ends only now: the
    // second init's update still follows its boot loader.
    wcid_open_update_ended(1);
    EXPECT_EQ(open_reader({other_boot, b_boot}).reason, WCID_OK) << "an earlier update ended";
    fakedevices::set_open(nullptr);
    wcid_open_update_ended(2);
    EXPECT_EQ(open_reader({b_boot}).reason, WCID_ERR_NO_READER) << "after the update";
    // Back by its serial number: the boot loader is no longer followed.
    ASSERT_EQ(open_reader({b_at_2}).reason, WCID_OK);
    wcid_open_restarting(2);
    fakedevices::set_open(nullptr);
    open_b();
    EXPECT_EQ(open_reader({b_boot}).reason, WCID_ERR_NO_READER) << "the chosen reader came back";
    ASSERT_EQ(wcid_reader_select(nullptr), 0);
}

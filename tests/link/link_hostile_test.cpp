// A device that presents as the reader but is not one the link can trust:
// a configuration without the reader's endpoints, an endpoint whose transfers
// the bus never takes, and serial numbers with control characters, a NUL or
// shell syntax.  The device is passed over or its data cleaned; nothing
// floods the log.
#include <cerrno>
#include <string>
#include <vector>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::EndpointInfo;
using vantrel_emu::kPidRun;

namespace
{

// The port the library lists for a device of the emulated bus.
std::string port_of(const Device &dev)
{
    std::vector<wcid_reader_info> out(16);
    const int n = wcid_reader_list(out.data(), 16);
    for (int i = 0; i < n && i < 16; i++) {
        if (out[i].bus == dev.busnum() && out[i].address == dev.devnum())
            return out[i].port;
    }
    return {};
}

Device::Options run_device(std::vector<EndpointInfo> endpoints, const std::string &serial = "")
{
    Device::Options o{kPidRun};
    o.endpoints = std::move(endpoints);
    o.serial = serial;
    return o;
}

class HostileTest : public LinkTest
{
  protected:
    void TearDown() override
    {
        LinkTest::TearDown();
        wcid_reader_select(nullptr);
    }
};

} // namespace

// A device without the reader's endpoints is never claimed; while it is all
// the manager finds, it is the reason no reader opens, logged once however
// many polls pass; a reader beside it opens.
TEST_F(HostileTest, AConfigurationWithoutTheReadersEndpointsIsPassedOver)
{
    const EndpointInfo out1{0x01}, in1{0x81}, out2{0x02}, in2{0x82};
    const struct {
        const char *what;
        std::vector<EndpointInfo> endpoints;
        const char *line; // after "wcid device at <port> not used: "
    } cases[] = {
        {"no 0x82", {out1, in1, out2}, "interface 0 has no endpoint 0x82"},
        {"no 0x81", {out1, out2, in2}, "interface 0 has no endpoint 0x81"},
        {"0x01 an interrupt endpoint",
         {{0x01, 3, 64}, in1, out2, in2},
         "endpoint 0x01 is not a bulk endpoint"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = Log::get().mark();
        Device bad(run_device(c.endpoints)); // the lower port: tried first
        Device good(run_device(vantrel_emu::reader_endpoints()));
        good.refuse_claim(); // held by another program, for a few polls
        start_link();
        // Every poll tries both; the first failure, the bad one's, tells.
        ASSERT_TRUE(wait_until([&] { return good.claim_attempts() >= 3; }, kConnect));
        EXPECT_EQ(wcid_link_problem(), WCID_ERR_CONFIGURATION);
        good.allow_claim();
        wait_connected(good, kPidRun);
        EXPECT_EQ(bad.claim_attempts(), 0);
        Log::get().sync();
        EXPECT_EQ(Log::get().count("wcid device at " + port_of(bad) + " not used: " + c.line, mark),
                  1);
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// A high-speed configuration (512-byte bulk endpoints) is the reader's too.
TEST_F(HostileTest, HighSpeedEndpointsAreTheReaders)
{
    Device dev(run_device({{0x01, 2, 512}, {0x81, 2, 512}, {0x02, 2, 512}, {0x82, 2, 512}}));
    start_link();
    wait_connected(dev, kPidRun);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

// An endpoint whose every submission the bus refuses: one line for it per
// connection, not one per transfer and retry, until the manager gives up on
// the connection and opens the reader again.
TEST_F(HostileTest, ARefusedSubmissionIsLoggedOncePerConnection)
{
    Device dev(run_device(vantrel_emu::reader_endpoints()));
    dev.refuse_submit(vantrel_emu::kEpDebugIn, ENOENT);
    const size_t mark = Log::get().mark();
    start_link();
    ASSERT_TRUE(Log::get().wait_line("wcid endpoint 0x82 keeps failing", mark, kConnect));
    ASSERT_TRUE(Log::get().wait_line("wcid_device_connect", mark, kConnect));
    EXPECT_GE(dev.submit_refusals(vantrel_emu::kEpDebugIn), 100);
    const std::vector<std::string> lines = Log::get().lines(mark);
    int refusals = 0;
    for (const std::string &line : lines) {
        if (line == "wcid endpoint 0x82 keeps failing")
            break;
        refusals += line == "error libusb_submit_transfer : Input/Output Error";
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

// Serial numbers with a NUL, terminal control sequences, a forged line and
// shell syntax: listed, chosen and told as the library cleaned them, up to
// the NUL, every byte that is not printable ASCII as '?'.
TEST_F(HostileTest, HostileSerialNumbersAreListedAndChosenCleaned)
{
    const struct {
        std::string sent;
        std::string listed;
    } cases[] = {
        {std::string("A\0B", 3), "A"},
        {"\x1b[2J\x1b]0;title\x07X", "?[2J?]0;title?X"},
        {"X\r\n250-9  boot loader  2e3c:2330  X", "X??250-9  boot loader  2e3c:2330  X"},
        {"$(id>pwned)`id`;*", "$(id>pwned)`id`;*"},
        {"\x7f\xe9", "??"},
    };
    std::vector<std::unique_ptr<Device>> devs;
    for (const auto &c : cases)
        devs.push_back(
            std::make_unique<Device>(run_device(vantrel_emu::reader_endpoints(), c.sent)));
    wcid_reader_info info[8] = {};
    ASSERT_EQ(wcid_reader_list(info, 8), 5);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(std::string(info[i].serial), cases[i].listed) << i;
    start_link();
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(cases[i].listed);
        ASSERT_EQ(wcid_reader_select(cases[i].listed.c_str()), 0);
        wait_connected(*devs[i], kPidRun);
        wcid_reader_info now = {};
        ASSERT_EQ(wcid_reader_current(&now), 0);
        EXPECT_EQ(std::string(now.serial), cases[i].listed);
        EXPECT_EQ(now.address, devs[i]->devnum());
    }
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

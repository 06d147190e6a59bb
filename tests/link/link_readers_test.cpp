// Several readers on one bus: listing them, the order the manager opens them
// in without a choice, choosing one by port, and a choice that changes while
// a reader is open.
#include <algorithm>
#include <string>
#include <vector>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::kPidBoot;
using vantrel_emu::kPidRun;
using vantrel_emu::kPidRun2;
using vantrel_emu::Reader;

namespace
{

// The port the library lists for a device of the emulated bus.
std::string port_of(const Device &dev)
{
    for (const wcid_reader_info &r : [] {
             std::vector<wcid_reader_info> out(16);
             out.resize(static_cast<size_t>(std::max(0, wcid_reader_list(out.data(), 16))));
             return out;
         }()) {
        if (r.bus == dev.busnum() && r.address == dev.devnum())
            return r.port;
    }
    return {};
}

struct LinkEvent {
    int32_t state;
    int32_t reason;
};
std::mutex events_mutex;
std::vector<LinkEvent> events;
void on_link(int32_t state, int32_t reason, void *)
{
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back({state, reason});
}

class ReadersTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.clear();
        }
        wcid_link_callback_set(on_link, nullptr);
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        wcid_link_callback_set(nullptr, nullptr);
        wcid_reader_select(nullptr);
    }
};

} // namespace

TEST_F(ReadersTest, ListShowsEveryReaderInPortOrderAndCountsBeyondMax)
{
    Device a(Device::Options{kPidRun});
    Device b(Device::Options{kPidBoot});
    Device c(Device::Options{kPidRun2});
    // Without a manager, and with one.
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager);
        if (manager) {
            start_link();
            wait_connected(b, kPidBoot);
        }
        wcid_reader_info info[3] = {};
        ASSERT_EQ(wcid_reader_list(info, 3), 3);
        const Device *devs[] = {&a, &b, &c}; // made in port order
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(info[i].product_id, devs[i]->pid());
            EXPECT_EQ(info[i].bus, devs[i]->busnum());
            EXPECT_EQ(info[i].address, devs[i]->devnum());
            EXPECT_STREQ(info[i].port, port_of(*devs[i]).c_str());
            EXPECT_EQ(std::string(info[i].port).rfind(std::to_string(a.busnum()) + "-", 0), 0u)
                << info[i].port;
        }
        EXPECT_LT(std::string(info[0].port), std::string(info[1].port));
        // Room for one: one entry, the count of all; none at all: the count.
        wcid_reader_info one[2] = {};
        EXPECT_EQ(wcid_reader_list(one, 1), 3);
        EXPECT_STREQ(one[0].port, info[0].port);
        EXPECT_EQ(one[1].port[0], '\0');
        EXPECT_EQ(wcid_reader_list(nullptr, 0), 3);
    }
    EXPECT_EQ(wcid_reader_list(nullptr, 1), -1);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_ARGUMENT);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ReadersTest, WithoutAChoiceTheLowestPortOfARunningReader)
{
    Device low(Device::Options{kPidRun2});
    Device high(Device::Options{kPidRun});
    start_link();
    wait_connected(low, kPidRun2);
    EXPECT_FALSE(high.claimed());
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ReadersTest, AReaderThatCannotBeClaimedIsPassedOverForTheNext)
{
    Device held(Device::Options{kPidRun});
    Device free_one(Device::Options{kPidRun});
    held.refuse_claim(); // another program has it
    start_link();
    wait_connected(free_one, kPidRun);
    EXPECT_FALSE(held.claimed());
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ReadersTest, ChosenByPortOnlyThatReaderOpensAndAChangeMovesTheLink)
{
    Device a(Device::Options{kPidBoot});
    Device b(Device::Options{kPidRun});
    Device c(Device::Options{kPidRun2});
    ASSERT_EQ(wcid_reader_select(port_of(b).c_str()), 0);
    start_link();
    wait_connected(b, kPidRun);
    EXPECT_FALSE(a.claimed()); // not even the boot loader
    // Others come and go: the chosen link stays.
    c.unplug();
    a.unplug();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(b.claimed());
    EXPECT_EQ(wcid_device_connect_state(), kPidRun);
    c.plug(kPidRun2);
    // Choosing another closes this one at once and opens that.
    ASSERT_EQ(wcid_reader_select(port_of(c).c_str()), 0);
    wait_connected(c, kPidRun2);
    EXPECT_TRUE(b.wait_released(kWait));
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
    std::lock_guard<std::mutex> lock(events_mutex);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].state, kPidRun);
    EXPECT_EQ(events[1].state, -1);
    EXPECT_EQ(events[1].reason, WCID_ERR_CANCELLED);
    EXPECT_EQ(events[2].state, kPidRun2);
}

TEST_F(ReadersTest, AChosenReaderThatIsNotAttachedOpensNoOther)
{
    Device a(Device::Options{kPidRun});
    ASSERT_EQ(wcid_reader_select((std::to_string(a.busnum()) + "-99").c_str()), 0);
    start_link();
    std::this_thread::sleep_for(1200ms); // a few open polls
    EXPECT_EQ(wcid_device_connect_state(), -1);
    EXPECT_FALSE(a.claimed());
    EXPECT_EQ(wcid_link_problem(), WCID_ERR_NO_READER);
    // The choice undone: the reader there opens.
    ASSERT_EQ(wcid_reader_select(""), 0);
    wait_connected(a, kPidRun);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ReadersTest, ChoiceArgumentsAreChecked)
{
    const std::string long_serial(64, 'x');
    EXPECT_EQ(wcid_reader_select(long_serial.c_str()), -1);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_ARGUMENT);
    EXPECT_EQ(wcid_reader_select(std::string(63, 'x').c_str()), 0);
}

// A station: the chosen reader is updated through its restart into the boot
// loader and back, while another stays in run mode and one more sits in its
// boot loader; neither of them is touched.
TEST_F(ReadersTest, UpdateOfAChosenReaderRestartsNoOther)
{
    Reader::Options run = run_mode_reader();
    run.boot.reboot_after = true; // back to run mode once the image is in
    Reader other(run_mode_reader());
    Reader chosen(run);
    Reader::Options boot;
    boot.pid = kPidBoot;
    Reader waiting(boot);
    ASSERT_EQ(wcid_reader_select(port_of(chosen.device()).c_str()), 0);
    start_link();
    wait_connected(chosen.device(), kPidRun);
    const Bytes image = random_image(5000, 7);
    ASSERT_EQ(update("fw.bin", image), 0);
    EXPECT_TRUE(chosen.boot_report().ok()) << vantrel_emu::summarize(chosen.boot_report());
    EXPECT_TRUE(chosen.boot_report().data == image);
    // And back in run mode at its port.
    ASSERT_TRUE(chosen.wait_pid(kPidRun, kConnect));
    wait_connected(chosen.device(), kPidRun);
    EXPECT_EQ(other.reboots(), 0);
    EXPECT_FALSE(other.device().claimed());
    EXPECT_FALSE(waiting.device().claimed());
    EXPECT_FALSE(waiting.boot_report().header);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

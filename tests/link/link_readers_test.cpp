// Several readers on one bus: listing them, the order the manager opens them
// in without a choice, choosing one by port or by serial number, a choice
// that changes while a reader is open, and an update of the chosen reader
// through its boot loader.
#include <algorithm>
#include <memory>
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

Device::Options device_with(uint16_t pid, const std::string &serial)
{
    Device::Options o{pid};
    o.serial = serial;
    return o;
}

// "VT0001", "VT0002", ...
std::string serial_number(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "VT%04d", n);
    return text;
}

struct LinkEvent {
    int32_t state;
    int32_t reason;
};
std::mutex events_mutex;
std::vector<LinkEvent> events;
// Set: every closing of the link chooses this again (from the link callback).
std::string choose_again_on_close;
void on_link(int32_t state, int32_t reason, void *)
{
    std::string again;
    {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.push_back({state, reason});
        if (state == -1)
            again = choose_again_on_close;
    }
    if (!again.empty())
        wcid_reader_select(again.c_str());
}

// Set: the progress callback chooses this again when a transfer starts.
std::string choose_again_at_start;
void choose_again_progress(uint32_t sent, uint32_t)
{
    if (sent == 0 && !choose_again_at_start.empty())
        wcid_reader_select(choose_again_at_start.c_str());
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
        fw_update_progress_set(nullptr);
        std::lock_guard<std::mutex> lock(events_mutex);
        choose_again_on_close.clear();
        choose_again_at_start.clear();
    }
    // Chooses the reader, starts the link, updates the chosen reader and waits
    // until it runs again at its port.
    void update_chosen(Reader &chosen, const std::string &choice)
    {
        ASSERT_EQ(wcid_reader_select(choice.c_str()), 0);
        start_link();
        wait_connected(chosen.device(), kPidRun);
        const Bytes image = random_image(5000, 7);
        ASSERT_EQ(update("fw.bin", image), 0);
        EXPECT_TRUE(chosen.boot_report().ok()) << vantrel_emu::summarize(chosen.boot_report());
        EXPECT_TRUE(chosen.boot_report().data == image);
        ASSERT_TRUE(chosen.wait_pid(kPidRun, kConnect));
        wait_connected(chosen.device(), kPidRun);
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

TEST_F(ReadersTest, WithoutAChoiceTheLowestPortOfARunningReaderAndALineSaysSo)
{
    Device low(device_with(kPidRun2, "VTLOW"));
    Device high(Device::Options{kPidRun});
    start_link();
    wait_connected(low, kPidRun2);
    EXPECT_FALSE(high.claimed());
    // The host is told which reader it got, and how to choose.
    const std::string line = "wcid device at " + low.port() +
                             " serial VTLOW opened: 2 readers are attached and none was chosen; "
                             "wcid_reader_select() chooses one";
    EXPECT_TRUE(Log::get().wait_line(line, log_mark_, kWait));
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
    // Chosen, or alone: no such line.
    for (bool chosen : {true, false}) {
        SCOPED_TRACE(chosen);
        const size_t mark = Log::get().mark();
        if (chosen)
            ASSERT_EQ(wcid_reader_select(high.port().c_str()), 0);
        else
            low.unplug();
        start_link();
        wait_connected(high, kPidRun);
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        ASSERT_EQ(wcid_reader_select(nullptr), 0);
        Log::get().sync();
        for (const std::string &l : Log::get().lines(mark))
            EXPECT_EQ(l.find("none was chosen"), std::string::npos) << l;
    }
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
    ASSERT_NO_FATAL_FAILURE(update_chosen(chosen, port_of(chosen.device())));
    EXPECT_EQ(other.reboots(), 0);
    EXPECT_FALSE(other.device().claimed());
    EXPECT_FALSE(waiting.device().claimed());
    EXPECT_FALSE(waiting.boot_report().header);
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ReadersTest, ListShowsEachSerialNumberAndNoneForABootLoader)
{
    Device a(device_with(kPidRun, "VT0001"));
    Device b(device_with(kPidBoot, ""));
    Device c(device_with(kPidRun2, "VT0003"));
    Device d(device_with(kPidBoot, "VT0004")); // a boot loader that has one
    c.refuse_claim();                          // another program holds it
    const Device *devs[] = {&a, &b, &c, &d};   // made in port order
    // Without a manager, and with one that has a reader open.
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager);
        if (manager) {
            ASSERT_EQ(wcid_reader_select("VT0001"), 0);
            start_link();
            wait_connected(a, kPidRun);
        }
        wcid_reader_info info[4] = {};
        ASSERT_EQ(wcid_reader_list(info, 4), 4);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(info[i].address, devs[i]->devnum()) << i;
            EXPECT_STREQ(info[i].serial, devs[i]->serial().c_str()) << i;
        }
        EXPECT_STREQ(info[1].serial, "");
        // Reading the serial numbers claimed nothing.
        EXPECT_EQ(c.claim_attempts(), 0);
        EXPECT_EQ(d.claim_attempts(), 0);
    }
    EXPECT_TRUE(a.claimed());
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

// Among two and four readers with serial numbers, and a boot loader without
// one, a serial number that no reader has opens none, and the chosen one
// opens alone: the others are not even claimed.
TEST_F(ReadersTest, ChosenBySerialNumberOnlyThatReaderOpens)
{
    for (int readers : {2, 4}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        Device boot(device_with(kPidBoot, ""));
        std::vector<std::unique_ptr<Device>> run;
        for (int i = 1; i <= readers; i++)
            run.push_back(std::make_unique<Device>(device_with(kPidRun, serial_number(i))));
        Device &chosen = *run[1]; // neither the lowest port nor the highest of four
        ASSERT_EQ(wcid_reader_select("VT9999"), 0);
        start_link();
        std::this_thread::sleep_for(1200ms); // a few open polls
        EXPECT_EQ(wcid_device_connect_state(), -1);
        EXPECT_EQ(wcid_link_problem(), WCID_ERR_NO_READER);
        ASSERT_EQ(wcid_reader_select(serial_number(2).c_str()), 0);
        wait_connected(chosen, kPidRun);
        std::this_thread::sleep_for(600ms); // another poll: the link stays
        EXPECT_TRUE(chosen.claimed());
        EXPECT_EQ(chosen.claim_attempts(), 1);
        EXPECT_EQ(boot.claim_attempts(), 0);
        for (const auto &dev : run) {
            if (dev.get() != &chosen) {
                EXPECT_EQ(dev->claim_attempts(), 0) << dev->serial();
            }
        }
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        wcid_reader_select(nullptr);
    }
}

// A station: the reader chosen by its serial number is updated through its
// restart into the boot loader, which enumerates at the same port without
// the serial number (or with it), and back into run mode; the other readers
// in run mode and a second boot loader at a lower port, which the manager
// would open first without a choice, are never claimed and never restarted.
TEST_F(ReadersTest, UpdateOfAReaderChosenBySerialNumberRestartsNoOther)
{
    const struct {
        int readers; // in run mode
        const char *boot_serial;
    } cases[] = {{2, ""}, {4, ""}, {2, "VT0002"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, boot loader serial '" + c.boot_serial +
                     "'");
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.clear();
        }
        Reader::Options boot;
        boot.pid = kPidBoot;
        Reader waiting(boot);
        std::vector<std::unique_ptr<Reader>> run;
        for (int i = 1; i <= c.readers; i++) {
            Reader::Options o = run_mode_reader();
            o.serial = serial_number(i);
            if (i == 2) {
                o.boot_serial = c.boot_serial;
                o.boot.reboot_after = true; // back to run mode once the image is in
            }
            run.push_back(std::make_unique<Reader>(o));
        }
        Reader &chosen = *run[1];
        ASSERT_NO_FATAL_FAILURE(update_chosen(chosen, "VT0002"));
        EXPECT_EQ(chosen.reboots(), 2); // into the boot loader and out
        EXPECT_EQ(waiting.device().claim_attempts(), 0);
        EXPECT_FALSE(waiting.boot_report().header);
        for (const auto &r : run) {
            if (r.get() == &chosen)
                continue;
            EXPECT_EQ(r->reboots(), 0) << r->device().serial();
            EXPECT_EQ(r->device().claim_attempts(), 0) << r->device().serial();
        }
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        wcid_reader_select(nullptr);
        // Run mode, its boot loader, run mode again: each opened and closed
        // in turn, the last by the stop.
        std::lock_guard<std::mutex> lock(events_mutex);
        std::vector<int32_t> states;
        for (const LinkEvent &e : events)
            states.push_back(e.state);
        EXPECT_EQ(states, (std::vector<int32_t>{kPidRun, -1, kPidBoot, -1, kPidRun, -1}));
    }
}

// The longest serial number a choice takes (63 characters) is listed whole
// and chooses its reader.
TEST_F(ReadersTest, TheLongestSerialNumberIsListedAndChosenWhole)
{
    const std::string serial(63, 'S');
    Device other(device_with(kPidRun, "VT0001"));
    Device a(device_with(kPidRun, serial));
    wcid_reader_info info[2] = {};
    ASSERT_EQ(wcid_reader_list(info, 2), 2);
    EXPECT_EQ(std::string(info[1].serial), serial);
    ASSERT_EQ(wcid_reader_select(serial.c_str()), 0);
    start_link();
    wait_connected(a, kPidRun);
    EXPECT_FALSE(other.claimed());
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

// A choice by serial number is an identity: another reader that comes to the
// chosen one's port is not opened, nor a boot loader there that this library
// did not restart the chosen reader into.
TEST_F(ReadersTest, AChoiceBySerialNumberNeverOpensAnotherReaderAtItsPort)
{
    const struct {
        const char *what;
        uint16_t pid;       // what comes back at the chosen reader's port
        const char *serial; // with this serial number
        bool chosen_elsewhere;
    } cases[] = {
        {"another reader at its port, the chosen one absent", kPidRun, "VT0009", false},
        {"another reader at its port, the chosen one at another", kPidRun, "VT0009", true},
        {"a boot loader at its port, not restarted by the library", kPidBoot, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Device a(device_with(kPidRun, "VT0001"));
        Device::Options elsewhere = device_with(kPidRun, "VT0001");
        elsewhere.plug = false;
        Device b(elsewhere); // a higher port
        ASSERT_EQ(wcid_reader_select("VT0001"), 0);
        start_link();
        wait_connected(a, kPidRun);
        a.set_serial(c.pid, c.serial);
        replug(a, c.pid);
        if (c.chosen_elsewhere) {
            b.plug(kPidRun);
            wait_connected(b, kPidRun);
        } else {
            std::this_thread::sleep_for(1200ms); // a few open polls
            EXPECT_EQ(wcid_device_connect_state(), -1);
        }
        EXPECT_EQ(a.claim_attempts(), 1);
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        wcid_reader_select(nullptr);
    }
}

// Choosing again the serial number already chosen changes nothing: while the
// chosen reader restarts into its boot loader, or while the boot loader takes
// the image, the update goes on and ends well.
TEST_F(ReadersTest, ChoosingTheSameSerialNumberDuringAnUpdateKeepsItsBootLoader)
{
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "while the boot loader is open" : "while the reader restarts");
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.clear();
            (at_start ? choose_again_at_start : choose_again_on_close) = "VT0002";
        }
        ASSERT_EQ(fw_update_progress_set(choose_again_progress), 0);
        Reader::Options o = run_mode_reader();
        o.serial = "VT0002";
        o.boot.reboot_after = true; // back to run mode once the image is in
        Reader other(run_mode_reader());
        Reader chosen(o);
        ASSERT_NO_FATAL_FAILURE(update_chosen(chosen, "VT0002"));
        EXPECT_EQ(chosen.reboots(), 2);
        EXPECT_EQ(other.reboots(), 0);
        {
            std::lock_guard<std::mutex> lock(events_mutex);
            choose_again_on_close.clear();
            choose_again_at_start.clear();
        }
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        wcid_reader_select(nullptr);
    }
}

// The open reader, as the list tells it; none before it opens and once it
// has gone.
TEST_F(ReadersTest, CurrentTellsTheOpenReader)
{
    wcid_reader_info info{};
    EXPECT_EQ(on_fresh_thread([&] { return wcid_reader_current(&info); }),
              (Outcome{-1, WCID_ERR_NO_READER}));
    Device other(device_with(kPidRun, "VT0001"));
    Device dev(device_with(kPidRun2, "VT0042"));
    ASSERT_EQ(wcid_reader_select("VT0042"), 0);
    start_link();
    wait_connected(dev, kPidRun2);
    EXPECT_EQ(on_fresh_thread([] { return wcid_reader_current(nullptr); }),
              (Outcome{-1, WCID_ERR_ARGUMENT}));
    ASSERT_EQ(wcid_reader_current(&info), 0);
    wcid_reader_info listed[2] = {};
    ASSERT_EQ(wcid_reader_list(listed, 2), 2);
    EXPECT_STREQ(info.port, listed[1].port);
    EXPECT_STREQ(info.port, port_of(dev).c_str());
    EXPECT_EQ(info.product_id, kPidRun2);
    EXPECT_EQ(info.bus, dev.busnum());
    EXPECT_EQ(info.address, dev.devnum());
    EXPECT_STREQ(info.serial, "VT0042");
    dev.unplug();
    ASSERT_TRUE(wait_state(-1, kWait));
    EXPECT_EQ(on_fresh_thread([&] { return wcid_reader_current(&info); }),
              (Outcome{-1, WCID_ERR_NO_READER}));
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

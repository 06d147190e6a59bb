// The C++ face (vantrel.hpp) over the shared library, against the emulated
// reader: a Link's handlers get what the reader sends from its start to its
// end and never after, one Link at a time, failures as vantrel::error with
// their reason and text, the update with progress and cancel, the reader list
// and the choice.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel.hpp"
#include "vantrel_emu.h"

using namespace std::chrono_literals;
using vantrel_emu::Bytes;
using vantrel_emu::Device;
using vantrel_emu::kPidBoot;
using vantrel_emu::kPidRun;
using vantrel_emu::Reader;

namespace
{

// Generous bounds: they catch a hang, they time nothing.
constexpr auto kWait = 5000ms;

// What a Link's handlers saw.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
    std::vector<Bytes> debug;
    std::vector<std::pair<std::int32_t, std::int32_t>> link;
    std::vector<std::string> log;

    vantrel::Link::Handlers handlers()
    {
        vantrel::Link::Handlers h;
        h.frame = [this](std::uint8_t c, const std::uint8_t *p, std::size_t n) {
            add([&] { frames.emplace_back(c, Bytes(p, p + n)); });
        };
        h.debug = [this](const std::uint8_t *p, std::size_t n) {
            add([&] { debug.emplace_back(p, p + n); });
        };
        h.link = [this](std::int32_t state, std::int32_t reason) {
            add([&] { link.emplace_back(state, reason); });
        };
        h.log = [this](const std::string &line) { add([&] { log.push_back(line); }); };
        return h;
    }
    template <class F> void add(F f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        cv.notify_all();
    }
    template <class P> bool wait(P done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, done);
    }
    bool wait_state(std::int32_t state)
    {
        return wait([&] { return !link.empty() && link.back().first == state; });
    }
};

// The error a call threw, or nullopt when it threw none.
template <class F> std::optional<vantrel::error> thrown(F call)
{
    try {
        call();
    } catch (const vantrel::error &e) {
        return e;
    }
    return std::nullopt;
}

// The port the library lists for a device of the emulated bus.
std::string port_of(const Device &dev)
{
    for (const vantrel::reader_info &r : vantrel::readers())
        if (r.bus == dev.busnum() && r.address == dev.devnum())
            return r.port;
    return {};
}

class CxxLinkTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        vantrel::select("");
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
    }
};

} // namespace

TEST_F(CxxLinkTest, HandlersGetWhatTheReaderSendsFromStartToEndAndNeverAfter)
{
    Reader reader;
    auto seen = std::make_unique<Seen>();
    {
        vantrel::Link link(seen->handlers());
        ASSERT_TRUE(seen->wait_state(kPidRun));
        EXPECT_EQ(link.state(), kPidRun);
        EXPECT_EQ(link.problem(), WCID_OK);
        link.send(0x11, {1, 2, 3}); // echoed by the reader
        reader.device().send_debug({9, 8, 7});
        ASSERT_TRUE(seen->wait([&] { return !seen->frames.empty() && !seen->debug.empty(); }));
        EXPECT_EQ(seen->frames[0].first, 0x11);
        EXPECT_EQ(seen->frames[0].second, (Bytes{1, 2, 3}));
        EXPECT_EQ(seen->debug[0], (Bytes{9, 8, 7}));
        // The library's lines went to the log handler.
        EXPECT_TRUE(seen->wait([&] {
            return std::find(seen->log.begin(), seen->log.end(), "wcid_device_connect") !=
                   seen->log.end();
        }));
    }
    // The end stopped the manager: reader closed, nothing running.
    EXPECT_EQ(wcid_device_connect_state(), -1);
    EXPECT_EQ(wcid_link_problem(), WCID_ERR_NOT_STARTED);
    EXPECT_TRUE(reader.device().wait_released(kWait));
    ASSERT_FALSE(seen->link.empty());
    EXPECT_EQ(seen->link.back(), std::make_pair(-1, static_cast<std::int32_t>(WCID_ERR_CANCELLED)));
    EXPECT_FALSE(seen->log.empty());
    // The library keeps the C callbacks it was given: a manager started
    // through the C interface afterwards must not reach the handlers of the
    // Link that is gone (their storage is freed: a sanitizer build sees any use).
    const size_t frames_before = seen->frames.size();
    seen.reset();
    ASSERT_EQ(wcid_manage_thread_init(nullptr, nullptr), 0);
    for (int i = 0; i < 500 && wcid_device_connect_state() != kPidRun; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(wcid_device_connect_state(), kPidRun);
    ASSERT_TRUE(reader.device().wait_in_pending(vantrel_emu::kEpDataIn, 100, kWait));
    reader.device().send_message(vantrel_emu::encode_frame(0x22, {1}));
    reader.device().send_debug({5});
    ASSERT_TRUE(reader.device().wait_in_delivered(vantrel_emu::kEpDataIn, kWait));
    ASSERT_EQ(wcid_manage_thread_stop(), 0); // waits for the callbacks
    EXPECT_GT(frames_before, 0u);
    // A new Link brings its own handlers.
    Seen again;
    vantrel::Link link(again.handlers());
    ASSERT_TRUE(again.wait_state(kPidRun));
    link.send(0x33);
    ASSERT_TRUE(again.wait([&] { return !again.frames.empty(); }));
    EXPECT_EQ(again.frames[0].first, 0x33);
}

TEST_F(CxxLinkTest, OneLinkAtATime)
{
    Seen seen;
    vantrel::Link first(seen.handlers());
    EXPECT_THROW(vantrel::Link second, std::logic_error);
    EXPECT_EQ(wcid_link_problem(), WCID_ERR_NO_READER); // the first still runs
    EXPECT_FALSE(first.reader().has_value());
    Reader reader;
    ASSERT_TRUE(seen.wait_state(kPidRun));
}

TEST_F(CxxLinkTest, FailuresThrowTheirReasonAndItsText)
{
    const std::uint8_t byte = 1;
    const Bytes big(70000, 0);
    struct Case {
        const char *what;
        std::function<void(vantrel::Link &)> call;
        std::int32_t reason;
        const char *call_name;
    };
    const std::vector<Case> no_reader = {
        {"send", [](vantrel::Link &l) { l.send(0x01, {1}); }, WCID_ERR_NO_READER, "send"},
        {"write",
         [](vantrel::Link &l) {
             l.write({1, 2});
         },
         WCID_ERR_NO_READER, "write"},
        {"debug_write", [&](vantrel::Link &l) { l.debug_write(&byte, 1); }, WCID_ERR_NO_READER,
         "debug_write"},
        {"send too long", [](vantrel::Link &l) { l.send(0x01, Bytes(65531, 0)); },
         WCID_ERR_ARGUMENT, "send"},
        {"write too long", [&](vantrel::Link &l) { l.write(big); }, WCID_ERR_ARGUMENT, "write"},
        {"debug_write too long", [&](vantrel::Link &l) { l.debug_write(big); }, WCID_ERR_ARGUMENT,
         "debug_write"},
        {"flash no name", [](vantrel::Link &l) { l.flash("", {1}); }, WCID_ERR_ARGUMENT, "flash"},
        {"flash no image", [](vantrel::Link &l) { l.flash("fw.bin", {}); }, WCID_ERR_ARGUMENT,
         "flash"},
    };
    Seen seen;
    auto link = std::make_unique<vantrel::Link>(seen.handlers());
    for (const Case &c : no_reader) {
        SCOPED_TRACE(c.what);
        const auto e = thrown([&] { c.call(*link); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->reason(), c.reason);
        EXPECT_EQ(std::string(e->what()),
                  std::string(c.call_name) + ": " + wcid_error_text(c.reason));
        EXPECT_EQ(e->done(), 0u);
    }
    // The boot loader reads no frames.
    Reader::Options boot_mode;
    boot_mode.pid = kPidBoot;
    Reader boot(boot_mode);
    ASSERT_TRUE(seen.wait_state(kPidBoot));
    const auto e = thrown([&] { link->send(0x01); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->reason(), WCID_ERR_BOOT_LOADER);
}

TEST_F(CxxLinkTest, FlashWithProgressCancelAndRefusalInAHandler)
{
    Reader::Options opt;
    opt.reboot_delay = 700ms;
    opt.boot.repeat_c = 200ms; // also for the second transfer, which starts later
    Reader reader(opt);
    Seen seen;
    vantrel::Link *self = nullptr;
    std::optional<std::int32_t> from_handler;
    vantrel::Link::Handlers h = seen.handlers();
    auto record = h.frame;
    h.frame = [&](std::uint8_t c, const std::uint8_t *p, std::size_t n) {
        if (c == 0x77) { // an update from a handler is refused
            const auto e = thrown([&] { self->flash("fw.bin", {1, 2, 3}); });
            from_handler = e ? e->reason() : WCID_OK;
        }
        record(c, p, n);
    };
    vantrel::Link link(h);
    self = &link;
    ASSERT_TRUE(seen.wait_state(kPidRun));
    link.send(0x77);
    ASSERT_TRUE(seen.wait([&] { return !seen.frames.empty(); }));
    EXPECT_EQ(from_handler, std::optional<std::int32_t>(WCID_ERR_IN_CALLBACK));
    EXPECT_FALSE(vantrel::Link::cancel_flash()); // none running

    Bytes image(5000);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint32_t> sent;
    link.flash("fw.bin", image, [&](std::uint32_t s, std::uint32_t total) {
        EXPECT_EQ(total, image.size());
        sent.push_back(s);
    });
    EXPECT_TRUE(reader.boot_report().ok()) << vantrel_emu::summarize(reader.boot_report());
    EXPECT_EQ(reader.boot_report().data, image);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), 0u);
    EXPECT_EQ(sent.back(), image.size());

    // The boot loader is open now: a second update, cancelled from its
    // progress after the first block.
    reader.restart_boot();
    const auto e = thrown([&] {
        link.flash("fw.bin", image, [](std::uint32_t s, std::uint32_t) {
            if (s > 0)
                vantrel::Link::cancel_flash();
        });
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->reason(), WCID_ERR_CANCELLED);
    EXPECT_TRUE(reader.wait_boot_complete(kWait) || reader.boot_report().cancelled);
    EXPECT_TRUE(reader.boot_report().cancelled);
}

TEST_F(CxxLinkTest, ReadersAndTheChoiceOfOne)
{
    Device::Options a{kPidRun}, b{kPidRun};
    a.serial = "VTA";
    b.serial = "VTB";
    Device first(a), second(b);
    const std::vector<vantrel::reader_info> list = vantrel::readers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serial, "VTA");
    EXPECT_EQ(list[1].serial, "VTB");
    EXPECT_EQ(list[0].port, first.port());
    EXPECT_EQ(list[1].product_id, kPidRun);
    EXPECT_EQ(list[1].bus, second.busnum());
    EXPECT_EQ(list[1].address, second.devnum());

    vantrel::select(port_of(second));
    Seen seen;
    vantrel::Link link(seen.handlers());
    ASSERT_TRUE(seen.wait_state(kPidRun));
    EXPECT_TRUE(second.claimed());
    EXPECT_FALSE(first.claimed());
    // Which one it is.
    const std::optional<vantrel::reader_info> open = link.reader();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->port, second.port());
    EXPECT_EQ(open->serial, "VTB");
    EXPECT_EQ(open->product_id, kPidRun);
    EXPECT_EQ(open->address, second.devnum());
    // By serial number, while the link runs: it moves.
    vantrel::select("VTA");
    EXPECT_TRUE(first.wait_claimed(kWait));
    const auto e = thrown([] { vantrel::select(std::string(64, 'x')); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->reason(), WCID_ERR_ARGUMENT);
}

// Destroying a Link inside its own handler cannot stop the link (the stop
// would wait for the handler's thread): it ends the program, loudly.
TEST(CxxLinkDeathTest, DestroyedInsideItsHandlerEndsTheProgram)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            static std::optional<vantrel::Link> link;
            vantrel::Link::Handlers h;
            h.link = [](std::int32_t state, std::int32_t) {
                if (state > 0)
                    link.reset();
            };
            link.emplace(h);
            Reader reader; // after the Link is whole: its opening calls the handler

            std::this_thread::sleep_for(kWait);
            std::fprintf(stderr, "still alive\n");
            std::exit(0);
        },
        "terminate called");
}

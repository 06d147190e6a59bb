// The link's state machine on its own: which events each state takes, what
// they leave, and what the rest of the library reads off it.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wcid/wcid_state.h"

namespace
{

// Drives the machine from load through `path`; every step must be taken.
void walk(const std::vector<wcid_event> &path, uint16_t pid = 0x2331)
{
    // The machine is shared by the whole process, so each walk starts by putting it back to its
    // state at load. A failed ASSERT_TRUE leaves only this helper; the calling test still runs on,
    // already marked as failed.
    wcid_link_reset_for_test();
    for (wcid_event e : path)
        ASSERT_TRUE(wcid_link_change(e, pid)) << "event " << int(e);
}

// The phase is WCID_WAITING both before and after WCID_EV_USB_UP. The last event matters all the
// same: without it an open is refused, as open_without_usb shows.
const std::vector<wcid_event> to_waiting = {WCID_EV_START, WCID_EV_STARTED, WCID_EV_USB_UP};
// Takes path by value, so the named paths can be extended again and again without changing.
std::vector<wcid_event> then(std::vector<wcid_event> path, std::vector<wcid_event> more)
{
    path.insert(path.end(), more.begin(), more.end());
    return path;
}

// One event applied at the end of a path. For a refused event, the three expected values are those
// the path had already left.
struct Case {
    const char *name;
    std::vector<wcid_event> path; // taken from load
    wcid_event event;
    bool taken;
    wcid_phase phase; // after the event
    int32_t connect_state;
    uint16_t identity;
};

class LinkStateTable : public ::testing::TestWithParam<Case>
{
};

// The event always carries product id 0x2331, so a refused event that stored it anyway would show
// in connect_state or identity.
TEST_P(LinkStateTable, EventFromState)
{
    const Case &c = GetParam();
    walk(c.path);
    EXPECT_EQ(wcid_link_change(c.event, 0x2331), c.taken);
    const wcid_link s = wcid_link_now();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.connect_state(), c.connect_state);
    EXPECT_EQ(s.identity(), c.identity);
}

// Built from to_waiting while the program initialises its globals, so it has to stay below it:
// within one source file they are initialised in order of definition.
const std::vector<wcid_event> to_open = then(to_waiting, {WCID_EV_OPENED});

// Stopping is not a phase: after WCID_EV_STOP a waiting link stays in WCID_WAITING but takes no
// open and no update. WCID_EV_END needs both the stop and USB down, and end_without_stop and
// end_with_usb_up each leave one of them out. After a close, connect_state and identity differ
// until WCID_EV_CLOSED: -1 against 0x2331.
INSTANTIATE_TEST_SUITE_P(
    Transitions, LinkStateTable,
    ::testing::Values(
        Case{"start_from_load", {}, WCID_EV_START, true, WCID_STARTING, -1, 0},
        Case{"start_twice", {WCID_EV_START}, WCID_EV_START, false, WCID_STARTING, -1, 0},
        Case{"open_from_load", {}, WCID_EV_OPENED, false, WCID_STOPPED, -1, 0},
        Case{"open_without_usb",
             {WCID_EV_START, WCID_EV_STARTED},
             WCID_EV_OPENED,
             false,
             WCID_WAITING,
             -1,
             0},
        Case{"open", to_waiting, WCID_EV_OPENED, true, WCID_OPEN, 0x2331, 0x2331},
        // The close: -1 at once, the identity kept for the drain.
        Case{"close", to_open, WCID_EV_CLOSE, true, WCID_CLOSING, -1, 0x2331},
        Case{"closed", then(to_open, {WCID_EV_CLOSE}), WCID_EV_CLOSED, true, WCID_WAITING, -1, 0},
        // No context exit while a reader is open or draining.
        Case{"usb_down_while_open", to_open, WCID_EV_USB_DOWN, false, WCID_OPEN, 0x2331, 0x2331},
        // A stop closes an open reader at once.
        Case{"stop_while_open", to_open, WCID_EV_STOP, true, WCID_CLOSING, -1, 0x2331},
        Case{"stop_while_starting", {WCID_EV_START}, WCID_EV_STOP, false, WCID_STARTING, -1, 0},
        Case{"stop_when_stopped", {}, WCID_EV_STOP, false, WCID_STOPPED, -1, 0},
        Case{"open_once_stopping", then(to_waiting, {WCID_EV_STOP}), WCID_EV_OPENED, false,
             WCID_WAITING, -1, 0},
        Case{"end_without_stop", then(to_waiting, {WCID_EV_USB_DOWN}), WCID_EV_END, false,
             WCID_WAITING, -1, 0},
        Case{"end_with_usb_up", then(to_waiting, {WCID_EV_STOP}), WCID_EV_END, false, WCID_WAITING,
             -1, 0},
        Case{"end", then(to_waiting, {WCID_EV_STOP, WCID_EV_USB_DOWN}), WCID_EV_END, true,
             WCID_ENDED, -1, 0},
        Case{"stopped", then(to_waiting, {WCID_EV_STOP, WCID_EV_USB_DOWN, WCID_EV_END}),
             WCID_EV_STOPPED, true, WCID_STOPPED, -1, 0},
        Case{"fork_while_open", to_open, WCID_EV_FORK_CHILD, true, WCID_FORKED, -1, 0},
        Case{"fork_while_starting", {WCID_EV_START}, WCID_EV_FORK_CHILD, true, WCID_FORKED, -1, 0},
        Case{"fork_while_stopped", {}, WCID_EV_FORK_CHILD, false, WCID_STOPPED, -1, 0},
        Case{"start_in_forked_child",
             {WCID_EV_START, WCID_EV_FORK_CHILD},
             WCID_EV_START,
             false,
             WCID_FORKED,
             -1,
             0},
        Case{"update_when_stopped", {}, WCID_EV_UPDATE_BEGIN, false, WCID_STOPPED, -1, 0},
        Case{"update_once_stopping", then(to_waiting, {WCID_EV_STOP}), WCID_EV_UPDATE_BEGIN, false,
             WCID_WAITING, -1, 0},
        Case{"second_update", then(to_open, {WCID_EV_UPDATE_BEGIN}), WCID_EV_UPDATE_BEGIN, false,
             WCID_OPEN, 0x2331, 0x2331}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// An update belongs to the session it began in. The test carries the first session's number over a
// full stop and restart and tries to end the second session's update with it.
TEST(LinkState, StopEndsTheUpdateAndANewSessionIsNotTheOldOnesToEnd)
{
    walk(to_open);
    wcid_link after;
    // The third argument receives the state this change left, so the session number is taken from
    // the change itself and not from a later look at the link.
    ASSERT_TRUE(wcid_link_change(WCID_EV_UPDATE_BEGIN, 0, &after));
    EXPECT_EQ(after.update, WCID_UPDATE_RUNNING);
    const uint32_t first = after.session;
    ASSERT_TRUE(wcid_link_change(WCID_EV_STOP));
    EXPECT_EQ(wcid_link_now().update, WCID_UPDATE_NONE);
    // The reader was open, so the stop left the link closing. The order is fixed: the reader has
    // to be closed before USB may go down, and USB has to be down before the end is taken.
    for (wcid_event e : {WCID_EV_CLOSED, WCID_EV_USB_DOWN, WCID_EV_END, WCID_EV_STOPPED})
        ASSERT_TRUE(wcid_link_change(e));
    // A fresh session with an update of its own: the old update's end must
    // not end it.
    for (wcid_event e : {WCID_EV_START, WCID_EV_STARTED, WCID_EV_UPDATE_BEGIN})
        ASSERT_TRUE(wcid_link_change(e));
    const uint32_t second = wcid_link_now().session;
    EXPECT_NE(second, first);
    // For WCID_EV_UPDATE_END the second argument is a session number, not a product id. The old
    // number is refused and the running update stays as it was.
    EXPECT_FALSE(wcid_link_change(WCID_EV_UPDATE_END, first));
    EXPECT_EQ(wcid_link_now().update, WCID_UPDATE_RUNNING);
    EXPECT_TRUE(wcid_link_change(WCID_EV_UPDATE_END, second));
    EXPECT_EQ(wcid_link_now().update, WCID_UPDATE_NONE);
}

// The stop may come before the wait begins or during it, and the wait has to return the stopping
// state in both orders. The ten seconds only bound a failing run.
TEST(LinkState, WaitWakesOnTheChangeItWaitsFor)
{
    walk(to_waiting);
    std::thread stopper([] { wcid_link_change(WCID_EV_STOP); });
    const wcid_link s =
        wcid_link_wait([](const wcid_link &l) { return l.stopping; }, std::chrono::seconds(10));
    // Joined before the thread object goes out of scope, since destroying a joinable std::thread
    // ends the program.
    stopper.join();
    EXPECT_TRUE(s.stopping);
}

} // namespace

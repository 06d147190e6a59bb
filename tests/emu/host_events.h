// Asynchronous libusb transfers against the emulated bus, for GoogleTest
// tests: a ring of IN transfers and an event loop with a condition.
#pragma once

#include "host_side.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace host_side
{

using vantrel_emu::Clock;

// Asynchronous IN transfers whose completions are recorded in order.  With
// resubmit set, each completed transfer goes out again at once (as a host's
// reading ring does), until it ends with cancellation or the device gone; with
// clear_on_stall too, a stalled transfer clears the endpoint's halt first.
struct InRing {
    struct Done {
        int index;
        int status;
        Bytes data;
    };
    std::vector<libusb_transfer *> transfers;
    std::vector<Done> done;
    int outstanding = 0;
    bool resubmit = false;
    bool clear_on_stall = false;

    static void LIBUSB_CALL callback(libusb_transfer *t)
    {
        auto *ring = static_cast<InRing *>(t->user_data);
        int index = 0;
        for (std::size_t i = 0; i < ring->transfers.size(); ++i) {
            if (ring->transfers[i] == t)
                index = static_cast<int>(i);
        }
        ring->done.push_back(
            Done{index, t->status, Bytes(t->buffer, t->buffer + t->actual_length)});
        if (ring->clear_on_stall && t->status == LIBUSB_TRANSFER_STALL)
            libusb_clear_halt(t->dev_handle, t->endpoint);
        if (ring->resubmit && t->status != LIBUSB_TRANSFER_CANCELLED &&
            t->status != LIBUSB_TRANSFER_NO_DEVICE && libusb_submit_transfer(t) == 0)
            return;
        ring->outstanding--;
    }

    // n more transfers of `length` bytes each on ep.
    void submit(libusb_device_handle *h, std::uint8_t ep, int n, int length = 64)
    {
        for (int i = 0; i < n; ++i) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            // Freed with the transfer.
            auto *buffer =
                static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(length)));
            libusb_fill_bulk_transfer(t, h, ep, buffer, length, callback, this, 0);
            t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
            transfers.push_back(t);
            ASSERT_EQ(libusb_submit_transfer(t), 0);
            outstanding++;
        }
    }

    // Cancels what is still pending, handles events until every transfer is
    // back, then frees them.
    void finish(libusb_context *ctx)
    {
        resubmit = false;
        for (auto *t : transfers)
            libusb_cancel_transfer(t);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (outstanding > 0 && Clock::now() < until) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        EXPECT_EQ(outstanding, 0);
        for (auto *t : transfers)
            libusb_free_transfer(t);
        transfers.clear();
    }

    // The statuses of the completions so far, in order.
    std::vector<int> statuses() const
    {
        std::vector<int> s;
        for (const auto &d : done)
            s.push_back(d.status);
        return s;
    }
};

// Handles events until cond() or the timeout.
template <class Cond>
bool pump(libusb_context *ctx, Cond cond, std::chrono::milliseconds timeout = 5000ms)
{
    const auto until = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > until)
            return false;
        timeval tv{0, 20000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    return true;
}

} // namespace host_side

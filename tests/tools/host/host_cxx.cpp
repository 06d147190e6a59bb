// A C++ host built against an installed copy: the link as vantrel::Link,
// a command answered through the frame handler, a failure as vantrel::error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <vantrel.hpp>

int main()
{
    // The handlers capture these locals by reference, so they are declared outside the block that
    // holds the link and outlive it. The mutex guards answer and state.
    std::mutex mutex;
    std::condition_variable cv;
    std::string answer;
    // Stays at -1 until the link handler reports; the wait below accepts only values above zero as
    // connected.
    int32_t state = -1;
    vantrel::Link::Handlers h;
    h.frame = [&](std::uint8_t command, const std::uint8_t *payload, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x ", command);
        // The prefix makes the answer non-empty even for a frame without payload, which is what
        // the wait below tests.
        answer = text + std::string(payload, payload + length);
        cv.notify_all();
    };
    h.link = [&](std::int32_t s, std::int32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
        cv.notify_all();
    };
    {
        vantrel::Link link(h);
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return state > 0; })) {
            std::printf("c++ host: no reader\n");
            return 1;
        }
        std::printf("c++ host: connected %04x\n", static_cast<unsigned>(state));
        // Released around the send because the frame handler takes the same mutex and would block
        // while it is held here.
        lock.unlock();
        link.send(0x21, {'p', 'i', 'n', 'g'});
        lock.lock();
        if (!cv.wait_for(lock, std::chrono::seconds(3), [&] { return !answer.empty(); })) {
            std::printf("c++ host: no answer\n");
            return 1;
        }
        std::printf("c++ host: answer %s\n", answer.c_str());
        lock.unlock();
        try {
            link.write(std::vector<std::uint8_t>(70000));
        } catch (const vantrel::error &e) {
            std::printf("c++ host: error %d: %s\n", static_cast<int>(e.reason()), e.what());
        }
    }
    // Runs after the inner block has destroyed the link.
    std::printf("c++ host: stopped, state %d\n", static_cast<int>(wcid_device_connect_state()));
    return 0;
}

// A host of your own, on the C++ face of the library: prints the link's
// changes, the frames and the debug packets the reader sends for SECONDS, or
// until Ctrl-C or SIGTERM; given a firmware file, flashes it first.
// Usage: myhost SECONDS [FIRMWARE]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <vantrel.hpp>

namespace
{
std::atomic<bool> stop{false};
void on_signal(int)
{
    stop = true;
}
} // namespace

int main(int argc, char **argv)
{
    // A clean end on Ctrl-C and SIGTERM: the Link's end stops the library,
    // which lets go of the reader.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    vantrel::Link::Handlers h; // they run on the library's delivery thread
    h.link = [](std::int32_t state, std::int32_t reason) {
        const auto r = vantrel::Link::reader();
        if (state < 0)
            std::printf("closed: %s\n", wcid_error_text(reason));
        else
            std::printf("open: 2e3c:%04x at port %s, serial number %s\n", unsigned(state),
                        r ? r->port.c_str() : "?",
                        r && !r->serial.empty() ? r->serial.c_str() : "-");
        std::fflush(stdout);
    };
    h.frame = [](std::uint8_t command, const std::uint8_t *payload, std::size_t length) {
        std::printf("frame 0x%02x:", command);
        for (std::size_t i = 0; i < length; i++)
            std::printf(" %02x", payload[i]);
        std::printf("\n");
        std::fflush(stdout);
    };
    h.debug = [](const std::uint8_t *data, std::size_t length) {
        std::printf("debug: %.*s\n", int(length), reinterpret_cast<const char *>(data));
        std::fflush(stdout);
    };
    h.log = [](const std::string &) {}; // the library's own lines: not here
    vantrel::Link link(h);

    if (argc > 2) {
        for (int i = 0; i < 500 && link.state() < 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream file(argv[2], std::ios::binary);
        const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), {}};
        try {
            link.flash("firmware.bin", image);
            std::printf("flashed %zu bytes\n", image.size());
        } catch (const vantrel::error &e) {
            std::printf("flash failed: %s\n", e.what());
        }
        std::fflush(stdout);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A careless host: starts the link and leaves main() without stopping it.
// The process must still end cleanly (exit code 0, no abort, no leak report).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "vantrel.h"
#include "vantrel_emu.h"

static void on_frame(uint8_t, uint8_t *, int32_t) {}

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();
    const bool with_reader = argc > 1 && std::strcmp(argv[1], "--reader") == 0;
    std::unique_ptr<vantrel_emu::Device> reader;
    if (with_reader)
        reader = std::make_unique<vantrel_emu::Device>();
    if (wcid_manage_thread_init(on_frame, nullptr) != 0)
        return 1;
    for (int i = 0; with_reader && i < 500 && wcid_device_connect_state() == -1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (with_reader && wcid_device_connect_state() != vantrel_emu::kPidRun) {
        std::fprintf(stderr, "reader never connected\n");
        return 1;
    }
    return 0;
}

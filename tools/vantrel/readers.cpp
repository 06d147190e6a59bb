// Several readers: vantrel list, the reader chosen with --device, and the
// warning when several are attached and none was chosen.
#include "commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "vantrel.h"

namespace tool
{

namespace
{
std::string chosen_device;

// Every attached reader, in port order; nullopt after a message when the
// library cannot list them.
std::optional<std::vector<wcid_reader_info>> attached_readers()
{
    // The count may grow between two calls: ask again until it fits.
    std::vector<wcid_reader_info> readers(8);
    for (;;) {
        const int32_t n = wcid_reader_list(readers.data(), static_cast<int32_t>(readers.size()));
        if (n < 0) {
            note("the readers could not be listed: %s", reason_text(wcid_last_error()).c_str());
            return std::nullopt;
        }
        if (static_cast<size_t>(n) <= readers.size()) {
            readers.resize(static_cast<size_t>(n));
            return readers;
        }
        readers.resize(static_cast<size_t>(n));
    }
}

std::string pid_text(uint16_t pid)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(pid));
    return text;
}
} // namespace

int choose_device(const std::string &port_or_serial)
{
    if (port_or_serial.empty()) {
        note("--device needs a port (\"1-4.2\") or a serial number");
        return EXIT_USAGE;
    }
    if (wcid_reader_select(port_or_serial.c_str()) != 0) {
        note("--device: a port or serial number has at most 63 characters: %s",
             shown(port_or_serial).c_str());
        return EXIT_USAGE;
    }
    chosen_device = port_or_serial;
    return EXIT_OK;
}

const std::string &device_choice()
{
    return chosen_device;
}

void warn_if_several_readers()
{
    if (!chosen_device.empty())
        return;
    const int32_t n = wcid_reader_list(nullptr, 0);
    if (n > 1)
        note("%d readers are attached and no --device chose one: this command uses the boot "
             "loader, else the reader at the lowest port ('vantrel list' shows them)",
             n);
}

std::string held_readers_text()
{
    std::vector<wcid_reader_info> readers(16);
    const int32_t n = wcid_reader_list(readers.data(), static_cast<int32_t>(readers.size()));
    readers.resize(static_cast<size_t>(std::clamp<int32_t>(n, 0, 16)));
    std::vector<std::string> ports;
    std::string holder;
    for (const wcid_reader_info &r : readers) {
        if (!chosen_device.empty() && chosen_device != r.port && chosen_device != r.serial)
            continue;
        ports.push_back(r.port);
        if (holder.empty())
            holder = platform::device_holder(r.bus, r.address);
    }
    if (ports.empty())
        return "";
    std::string text = ports.size() == 1 ? "at port " : "at ports ";
    for (size_t i = 0; i < ports.size(); i++)
        text += (i ? ", " : "") + ports[i];
    return holder.empty() ? text : text + " (" + holder + ")";
}

int other_readers_attached()
{
    std::vector<wcid_reader_info> readers(16);
    const int32_t n = wcid_reader_list(readers.data(), static_cast<int32_t>(readers.size()));
    int others = 0;
    for (int32_t i = 0; i < std::min<int32_t>(n, 16); i++)
        if (chosen_device != readers[i].port && chosen_device != readers[i].serial)
            others++;
    return n > 16 ? others + (n - 16) : others;
}

int cmd_list(const Args &args)
{
    if (!args.positional.empty()) {
        note("list takes no arguments");
        return EXIT_USAGE;
    }
    auto readers = attached_readers();
    if (!readers)
        return EXIT_LIB_ERROR;
    // With --device, only the reader it names (as it is now: the library
    // follows a reader chosen by serial number into a boot loader without
    // one, which the list cannot tell).
    std::vector<wcid_reader_info> listed;
    for (const wcid_reader_info &r : *readers) {
        if (chosen_device.empty() || chosen_device == r.port || chosen_device == r.serial)
            listed.push_back(r);
    }
    if (listed.empty()) {
        note("%s", no_reader_text(WCID_ERR_NO_READER).c_str());
        return EXIT_NO_READER;
    }
    const bool json = args.has("json");
    output_lock();
    if (!json)
        std::fprintf(out(), "%-12s %-12s %-10s %s\n", "PORT", "MODE", "PRODUCT", "SERIAL");
    for (const wcid_reader_info &r : listed) {
        const bool boot = r.product_id == PID_BOOT;
        if (json) {
            // Keys in the order written, on one line.
            nlohmann::ordered_json j;
            j["port"] = r.port;
            j["identity"] = boot ? "boot" : "run";
            j["pid"] = pid_text(r.product_id);
            j["serial"] = r.serial;
            j["bus"] = r.bus;
            j["address"] = r.address;
            std::fprintf(out(), "%s\n", j.dump().c_str());
        } else {
            // The reader's strings as it reported them: shown, never as they are.
            std::fprintf(out(), "%-12s %-12s 2e3c:%-5s %s\n", shown(r.port).c_str(),
                         boot ? "boot loader" : "run mode", pid_text(r.product_id).c_str(),
                         r.serial[0] ? shown(r.serial).c_str() : "-");
        }
    }
    output_unlock();
    return EXIT_OK;
}

} // namespace tool

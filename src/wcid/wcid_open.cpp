// Finding and opening the reader, and the host's choice among several.
//
// Without a choice, the manager opens the first device in the identity
// order (boot loader first) and, among devices in the same mode, the one at
// the lowest port, that opens and lets its interface 0 be claimed.  A device
// that another program holds or that this user may not open is passed over
// for the next one; when none opens, the first failure says why.
//
// With a choice, only the chosen reader is opened: by its port ("1-4.2", as
// Linux writes the bus and the port chain), or by its serial number.  A
// reader chosen by serial number is followed by its port once it has been
// seen there: its boot loader enumerates under another product ID, often
// without the serial number, at the same port.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wcid.h"

vantrel_mutex wcid_choice_lock;

namespace
{
constexpr uint16_t wcid_pids[] = {WCID_PID_BOOT, WCID_PID_RUN1, WCID_PID_RUN2};
constexpr int wcid_max_ports = 7; // the USB tier limit

enum choice_kind { CHOOSE_ANY, CHOOSE_PORT, CHOOSE_SERIAL };

// The host's choice and what the manager learnt of the open reader.  Made
// when the library loads (see wcid_state.cpp).
struct reader_choice {
    std::mutex mutex;
    choice_kind kind = CHOOSE_ANY;
    std::string value;
    std::string followed_port; // CHOOSE_SERIAL: where the chosen reader was seen
    uint32_t generation = 0;   // one more at every choice
    // The reader the manager has open.
    bool open = false;
    std::string open_port;
    std::string open_serial;
    uint8_t open_bus = 0;
    uint8_t open_address = 0;
};
reader_choice *const the_choice = new reader_choice;

// Bus, then the port chain: the order of "the lowest port".
std::vector<int> port_key(libusb_device *dev)
{
    uint8_t ports[wcid_max_ports];
    const int n = libusb_get_port_numbers(dev, ports, wcid_max_ports);
    std::vector<int> key{libusb_get_bus_number(dev)};
    for (int i = 0; i < n; i++)
        key.push_back(ports[i]);
    return key;
}

std::string port_text(const std::vector<int> &key)
{
    std::string s = std::to_string(key[0]) + "-";
    if (key.size() == 1)
        return s + "0";
    for (size_t i = 1; i < key.size(); i++)
        s += (i > 1 ? "." : "") + std::to_string(key[i]);
    return s;
}

// The serial number string of an open device; empty when it has none or it
// cannot be read.
std::string serial_of(libusb_device_handle *h, uint8_t index)
{
    if (index == 0)
        return {};
    unsigned char text[64];
    // libusb keeps the last byte for the ending zero: 63 characters fit.
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char *>(text), static_cast<size_t>(n))
                 : std::string();
}

// "1-4.2": digits, a '-', then digits and dots.
bool is_port(const char *s)
{
    const char *dash = std::strchr(s, '-');
    if (!dash || dash == s || dash[1] == '\0')
        return false;
    for (const char *p = s; *p; p++) {
        if (p != dash && !(*p >= '0' && *p <= '9') && !(*p == '.' && p > dash + 1))
            return false;
    }
    return true;
}

struct candidate {
    libusb_device *dev;
    uint16_t pid;
    int order; // place of pid in the identity order
    std::vector<int> key;
    uint8_t serial_index;
};

// The readers on the bus in the order they are tried.
std::vector<candidate> candidates(libusb_device **devs, ssize_t n)
{
    std::vector<candidate> out;
    for (ssize_t i = 0; i < n && devs[i]; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != 0 || desc.idVendor != WCID_VID)
            continue;
        for (int k = 0; k < 3; k++) {
            if (desc.idProduct == wcid_pids[k])
                out.push_back({devs[i], desc.idProduct, k == 0 ? 0 : 1, port_key(devs[i]),
                               desc.iSerialNumber});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const candidate &a, const candidate &b) {
        return a.order != b.order ? a.order < b.order : a.key < b.key;
    });
    return out;
}

// What the manager opens: a copy of the choice, taken once per attempt.
struct choice_now {
    choice_kind kind;
    std::string value;
    std::string followed_port;
    uint32_t generation;
};

choice_now current_choice()
{
    std::lock_guard<std::mutex> lock(the_choice->mutex);
    return {the_choice->kind, the_choice->value, the_choice->followed_port, the_choice->generation};
}
} // namespace

int32_t wcid_open_reader(libusb_device_handle **handle, uint16_t *pid)
{
    *handle = nullptr;
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &devs);
    if (n < 0)
        return WCID_ERR_IO;
    const choice_now choice = current_choice();
    int32_t problem = WCID_ERR_NO_READER;
    for (const candidate &c : candidates(devs, n)) {
        const std::string port = port_text(c.key);
        if (choice.kind == CHOOSE_PORT && port != choice.value)
            continue;
        const bool followed = choice.kind == CHOOSE_SERIAL && !choice.followed_port.empty() &&
                              port == choice.followed_port;
        if (choice.kind == CHOOSE_SERIAL && !followed && c.serial_index == 0)
            continue; // no serial number: not the chosen reader, unless where it was seen
        libusb_device_handle *h = nullptr;
        int rc = libusb_open(c.dev, &h);
        std::string serial;
        if (rc == 0) {
            serial = serial_of(h, c.serial_index);
            if (choice.kind == CHOOSE_SERIAL && !followed && serial != choice.value) {
                libusb_close(h); // another reader
                continue;
            }
            rc = libusb_claim_interface(h, WCID_INTERFACE);
            if (rc != 0)
                libusb_close(h);
        }
        if (rc != 0) {
            // A device that left meanwhile is no reason: it is not there.
            // Anything but the three that a person can mend is IO.
            int32_t why = wcid_reason_of_libusb(rc);
            if (why != WCID_ERR_ACCESS && why != WCID_ERR_BUSY && why != WCID_ERR_NO_DRIVER &&
                why != WCID_ERR_GONE)
                why = WCID_ERR_IO;
            if (problem == WCID_ERR_NO_READER && why != WCID_ERR_GONE)
                problem = why;
            continue;
        }
        *handle = h;
        *pid = c.pid;
        std::lock_guard<std::mutex> lock(the_choice->mutex);
        if (choice.kind == CHOOSE_SERIAL && the_choice->generation == choice.generation)
            the_choice->followed_port = port;
        the_choice->open = true;
        the_choice->open_port = port;
        the_choice->open_serial = serial;
        the_choice->open_bus = libusb_get_bus_number(c.dev);
        the_choice->open_address = libusb_get_device_address(c.dev);
        break;
    }
    libusb_free_device_list(devs, 1);
    return *handle ? WCID_OK : problem;
}

void wcid_open_closed()
{
    std::lock_guard<std::mutex> lock(the_choice->mutex);
    the_choice->open = false;
}

uint32_t wcid_choice_generation()
{
    std::lock_guard<std::mutex> lock(the_choice->mutex);
    return the_choice->generation;
}

bool wcid_open_still_chosen()
{
    std::lock_guard<std::mutex> lock(the_choice->mutex);
    const reader_choice &c = *the_choice;
    switch (c.kind) {
    case CHOOSE_PORT:
        return c.open_port == c.value;
    case CHOOSE_SERIAL:
        return c.open_serial == c.value ||
               (!c.followed_port.empty() && c.open_port == c.followed_port);
    default:
        return true;
    }
}

extern "C" {

VANTREL_API int32_t wcid_reader_list(wcid_reader_info *out, int32_t max)
{
    if (max < 0 || (max > 0 && !out))
        return wcid_fail(WCID_ERR_ARGUMENT);
    // A context of its own: the list works with or without a manager.
    libusb_context *ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0)
        return wcid_fail(wcid_reason_of_libusb(rc) == WCID_ERR_NO_MEMORY ? WCID_ERR_NO_MEMORY
                                                                         : WCID_ERR_IO);
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) {
        libusb_exit(ctx);
        return wcid_fail(WCID_ERR_IO);
    }
    std::vector<candidate> found = candidates(devs, n);
    std::stable_sort(found.begin(), found.end(),
                     [](const candidate &a, const candidate &b) { return a.key < b.key; });
    int32_t count = 0;
    for (const candidate &c : found) {
        if (count < max) {
            wcid_reader_info &info = out[count];
            std::memset(&info, 0, sizeof info);
            const std::string port = port_text(c.key);
            std::snprintf(info.port, sizeof info.port, "%s", port.c_str());
            info.product_id = c.pid;
            info.bus = libusb_get_bus_number(c.dev);
            info.address = libusb_get_device_address(c.dev);
            std::string serial;
            bool ours = false;
            {
                std::lock_guard<std::mutex> lock(the_choice->mutex);
                ours = the_choice->open && the_choice->open_bus == info.bus &&
                       the_choice->open_address == info.address;
                if (ours)
                    serial = the_choice->open_serial;
            }
            // Reading the string descriptor claims nothing: a program that
            // holds the reader is not disturbed.  Where the open itself would
            // disturb it (Windows), the open fails and the serial stays empty.
            libusb_device_handle *h = nullptr;
            if (!ours && c.serial_index != 0 && libusb_open(c.dev, &h) == 0) {
                serial = serial_of(h, c.serial_index);
                libusb_close(h);
            }
            std::snprintf(info.serial, sizeof info.serial, "%s", serial.c_str());
        }
        count++;
    }
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return count;
}

VANTREL_API int32_t wcid_reader_select(const char *port_or_serial)
{
    const bool any = !port_or_serial || !*port_or_serial;
    if (!any && std::strlen(port_or_serial) >= sizeof(wcid_reader_info{}.serial))
        return wcid_fail(WCID_ERR_ARGUMENT);
    {
        std::lock_guard<std::mutex> lock(the_choice->mutex);
        the_choice->kind = any ? CHOOSE_ANY : is_port(port_or_serial) ? CHOOSE_PORT : CHOOSE_SERIAL;
        the_choice->value = any ? std::string() : std::string(port_or_serial);
        the_choice->followed_port.clear();
        the_choice->generation++;
    }
    wcid_manager_wake(); // a reader open that is no longer chosen closes at once
    return 0;
}

} // extern "C"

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
// reader chosen by serial number is an identity: only a device with that
// serial number opens, with one exception.  Its boot loader enumerates under
// another product ID, often without the serial number, at the same port: once
// this library has restarted the chosen reader for a firmware update, a boot
// loader without a serial number at that port is taken for it, until the
// update ends or the chosen serial number is back.
//
// Before its interface is claimed, a device must show the configuration the
// link needs: interface 0 with the four bulk endpoints.  One without it is
// passed over like a busy reader, and logged once while it stays attached.
//
// A string the device reports (its serial number) is outside input: it is
// stored, matched and reported only in the form wcid_device_string() makes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "wcid.h"

vantrel_mutex wcid_choice_lock;

namespace
{
constexpr uint16_t wcid_pids[] = {WCID_PID_BOOT, WCID_PID_RUN1, WCID_PID_RUN2};
constexpr int wcid_max_ports = 7; // the USB tier limit

enum choice_kind { CHOOSE_ANY, CHOOSE_PORT, CHOOSE_SERIAL };

// The host's choice, under wcid_choice_lock.  The reader open is the open
// connection's (wcid_connection_now()).  Made when the library loads (see
// wcid_state.cpp).
struct reader_choice {
    choice_kind kind GUARDED_BY(wcid_choice_lock) = CHOOSE_ANY;
    std::string value GUARDED_BY(wcid_choice_lock);
    // CHOOSE_SERIAL: the port of the chosen reader this library restarted
    // into its boot loader, while that update runs; empty otherwise.  With
    // the session of that update: an update a stop left behind, which ends
    // later, does not end the following of the next session's update.
    std::string followed_port GUARDED_BY(wcid_choice_lock);
    uint32_t followed_session GUARDED_BY(wcid_choice_lock) = 0;
    // One more at every change of the choice.
    uint32_t generation GUARDED_BY(wcid_choice_lock) = 0;
};
reader_choice *const the_choice = new reader_choice;

// The devices whose configuration was found unusable and logged, by bus and
// address, while they stay attached.  The manager thread's alone.
std::vector<std::pair<uint8_t, uint8_t>> *const reported_devices =
    new std::vector<std::pair<uint8_t, uint8_t>>;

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
    return wcid_device_string(text, n);
}

// The reason a failed libusb call while opening a device stands for:
// anything but the few that a person can mend is IO.
int32_t open_reason(int rc)
{
    const int32_t why = wcid_reason_of_libusb(rc);
    return why == WCID_ERR_ACCESS || why == WCID_ERR_BUSY || why == WCID_ERR_NO_DRIVER ||
                   why == WCID_ERR_GONE
               ? why
               : WCID_ERR_IO;
}

// What is wrong with a device's configuration for the link: empty when it
// has interface 0 with bulk endpoints 0x01, 0x81, 0x02 and 0x82.  The
// receive path joins 64-byte packets into messages and the writers end them
// by the packet size, so each endpoint takes full-speed 64-byte or
// high-speed 512-byte packets; the device itself sends at most 64 bytes a
// packet.  `reason` is WCID_ERR_CONFIGURATION, or the reason of a
// descriptor that could not be read.
std::string configuration_problem(libusb_device *dev, int32_t *reason)
{
    *reason = WCID_ERR_CONFIGURATION;
    libusb_config_descriptor *config = nullptr;
    const int rc = libusb_get_active_config_descriptor(dev, &config);
    if (rc == LIBUSB_ERROR_NOT_FOUND)
        return "it is not configured";
    if (rc != 0) {
        *reason = open_reason(rc);
        return "its configuration cannot be read";
    }
    const libusb_interface_descriptor *alt = nullptr;
    for (int i = 0; i < config->bNumInterfaces && !alt; i++) {
        const libusb_interface &itf = config->interface[i];
        if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceNumber == WCID_INTERFACE)
            alt = &itf.altsetting[0];
    }
    std::string problem = alt ? "" : "it has no interface 0";
    for (const unsigned char address :
         {WCID_EP_DATA_OUT, WCID_EP_DATA_IN, WCID_EP_DEBUG_OUT, WCID_EP_DEBUG_IN}) {
        if (!problem.empty())
            break;
        const libusb_endpoint_descriptor *ep = nullptr;
        for (int i = 0; i < alt->bNumEndpoints && !ep; i++) {
            if (alt->endpoint[i].bEndpointAddress == address)
                ep = &alt->endpoint[i];
        }
        char text[96] = "";
        const int size = ep ? ep->wMaxPacketSize & 0x7FF : 0;
        if (!ep)
            std::snprintf(text, sizeof text, "interface 0 has no endpoint 0x%02x", address);
        else if ((ep->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            std::snprintf(text, sizeof text, "endpoint 0x%02x is not a bulk endpoint", address);
        else if (size != WCID_PACKET_SIZE && size != WCID_PACKET_SIZE_HIGH)
            std::snprintf(text, sizeof text,
                          "endpoint 0x%02x has %d-byte packets (64 or 512 needed)", address, size);
        problem = text;
    }
    libusb_free_config_descriptor(config);
    if (problem.empty())
        *reason = WCID_OK;
    return problem;
}

// Logs an unusable configuration once while the device stays attached.
void report_configuration(libusb_device *dev, const std::string &port, const std::string &problem)
{
    const std::pair<uint8_t, uint8_t> key{libusb_get_bus_number(dev),
                                          libusb_get_device_address(dev)};
    std::vector<std::pair<uint8_t, uint8_t>> &reported = *reported_devices;
    if (std::find(reported.begin(), reported.end(), key) != reported.end())
        return;
    reported.push_back(key);
    vantrel_log("wcid device at %s not used: %s\n", port.c_str(), problem.c_str());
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
    vantrel_guard lock(wcid_choice_lock);
    return {the_choice->kind, the_choice->value, the_choice->followed_port, the_choice->generation};
}
} // namespace

int32_t wcid_open_reader(wcid_connection &conn)
{
    conn.handle = nullptr;
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &devs);
    if (n < 0)
        return WCID_ERR_IO;
    const choice_now choice = current_choice();
    int32_t problem = WCID_ERR_NO_READER;
    // The first reason a device could not be opened is the one told.  A
    // device that left meanwhile is no reason: it is not there.
    auto note = [&problem](int32_t why) {
        if (problem == WCID_ERR_NO_READER && why != WCID_ERR_GONE)
            problem = why;
    };
    const std::vector<candidate> found = candidates(devs, n);
    for (const candidate &c : found) {
        const std::string port = port_text(c.key);
        if (choice.kind == CHOOSE_PORT && port != choice.value)
            continue;
        // The chosen reader's own boot loader, restarted by this library.
        const bool followed = choice.kind == CHOOSE_SERIAL && !choice.followed_port.empty() &&
                              port == choice.followed_port && c.pid == WCID_PID_BOOT;
        if (choice.kind == CHOOSE_SERIAL && !followed && c.serial_index == 0)
            continue; // no serial number: not the chosen reader
        libusb_device_handle *h = nullptr;
        int rc = libusb_open(c.dev, &h);
        if (rc != 0) {
            note(open_reason(rc));
            continue;
        }
        const std::string serial = serial_of(h, c.serial_index);
        const bool by_serial = choice.kind == CHOOSE_SERIAL && serial == choice.value;
        if (choice.kind == CHOOSE_SERIAL && !by_serial && !(followed && serial.empty())) {
            libusb_close(h); // another reader
            continue;
        }
        int32_t why = WCID_OK;
        const std::string wrong = configuration_problem(c.dev, &why);
        if (why == WCID_ERR_CONFIGURATION)
            report_configuration(c.dev, port, wrong);
        if (why == WCID_OK) {
            rc = libusb_claim_interface(h, WCID_INTERFACE);
            why = rc == 0 ? WCID_OK : open_reason(rc);
        }
        if (why != WCID_OK) {
            libusb_close(h);
            note(why);
            continue;
        }
        conn.handle = h;
        conn.pid = c.pid;
        conn.bus = libusb_get_bus_number(c.dev);
        conn.address = libusb_get_device_address(c.dev);
        conn.port = port;
        conn.serial = serial;
        // Several readers and no choice: say which one this host talks to,
        // and how it would choose.
        if (choice.kind == CHOOSE_ANY && found.size() > 1)
            vantrel_log("wcid device at %s%s%s opened: %d readers are attached and none was "
                        "chosen; wcid_reader_select() chooses one\n",
                        port.c_str(), serial.empty() ? "" : " serial ", serial.c_str(),
                        static_cast<int>(found.size()));
        vantrel_guard lock(wcid_choice_lock);
        if (by_serial && the_choice->generation == choice.generation)
            the_choice->followed_port.clear(); // the chosen reader is back
        break;
    }
    // Devices that left are logged again when they come back.
    std::vector<std::pair<uint8_t, uint8_t>> &reported = *reported_devices;
    reported.erase(std::remove_if(reported.begin(), reported.end(),
                                  [&found](const std::pair<uint8_t, uint8_t> &key) {
                                      return std::none_of(
                                          found.begin(), found.end(), [&key](const candidate &c) {
                                              return libusb_get_bus_number(c.dev) == key.first &&
                                                     libusb_get_device_address(c.dev) == key.second;
                                          });
                                  }),
                   reported.end());
    libusb_free_device_list(devs, 1);
    return conn.handle ? WCID_OK : problem;
}

uint32_t wcid_choice_generation()
{
    vantrel_guard lock(wcid_choice_lock);
    return the_choice->generation;
}

bool wcid_open_still_chosen()
{
    const std::shared_ptr<wcid_connection> open = wcid_connection_now();
    if (!open)
        return true;
    vantrel_guard lock(wcid_choice_lock);
    const reader_choice &c = *the_choice;
    switch (c.kind) {
    case CHOOSE_PORT:
        return open->port == c.value;
    case CHOOSE_SERIAL:
        return open->serial == c.value ||
               (!c.followed_port.empty() && open->port == c.followed_port &&
                open->pid == WCID_PID_BOOT && open->serial.empty());
    default:
        return true;
    }
}

void wcid_open_restarting(uint32_t session)
{
    const std::shared_ptr<wcid_connection> open = wcid_connection_now();
    vantrel_guard lock(wcid_choice_lock);
    reader_choice &c = *the_choice;
    if (c.kind == CHOOSE_SERIAL && open && open->pid != WCID_PID_BOOT && open->serial == c.value) {
        c.followed_port = open->port;
        c.followed_session = session;
    }
}

void wcid_open_update_ended(uint32_t session)
{
    vantrel_guard lock(wcid_choice_lock);
    if (the_choice->followed_session == session)
        the_choice->followed_port.clear();
}

std::string wcid_device_string(const unsigned char *bytes, int length)
{
    std::string text;
    for (int i = 0; i < length && bytes[i] != '\0'; i++)
        text += bytes[i] < 0x20 || bytes[i] >= 0x7F ? '?' : static_cast<char>(bytes[i]);
    return text;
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
    const std::shared_ptr<wcid_connection> open = wcid_connection_now();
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
            const bool ours = open && open->bus == info.bus && open->address == info.address;
            std::string serial = ours ? open->serial : std::string();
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
    const choice_kind kind = any                       ? CHOOSE_ANY
                             : is_port(port_or_serial) ? CHOOSE_PORT
                                                       : CHOOSE_SERIAL;
    const std::string value = any ? std::string() : std::string(port_or_serial);
    {
        vantrel_guard lock(wcid_choice_lock);
        if (the_choice->kind == kind && the_choice->value == value)
            return 0; // the same choice: nothing changes, a followed boot loader stays
        the_choice->kind = kind;
        the_choice->value = value;
        the_choice->followed_port.clear();
        the_choice->generation++;
    }
    wcid_manager_wake(); // a reader open that is no longer chosen closes at once
    return 0;
}

VANTREL_API int32_t wcid_reader_current(wcid_reader_info *out)
{
    if (!out)
        return wcid_fail(WCID_ERR_ARGUMENT);
    // From the first step of a close the reader counts as gone, as for
    // wcid_device_connect_state().
    const std::shared_ptr<wcid_connection> c = wcid_connection_now();
    if (c && wcid_link_now().connect_state() == c->pid) {
        std::memset(out, 0, sizeof *out);
        std::snprintf(out->port, sizeof out->port, "%s", c->port.c_str());
        out->product_id = c->pid;
        out->bus = c->bus;
        out->address = c->address;
        std::snprintf(out->serial, sizeof out->serial, "%s", c->serial.c_str());
        return 0;
    }
    return wcid_fail(WCID_ERR_NO_READER);
}

} // extern "C"

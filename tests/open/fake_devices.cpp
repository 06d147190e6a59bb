// The fake device list: each libusb_device and libusb_device_handle is the
// address of the fake's own record of that device.
#include "fake_devices.h"

#include <algorithm>

namespace
{

// Answers the libusb calls from a scripted table of devices and notes what the calling code does
// with them. set_devices() fills the table; the libusb functions then turn the pointer they are
// given back into a Record, return the result scripted there and write calls and misuses into
// `state`, which tests read through calls(), faults() and the counters. Device and handle pointers
// are addresses inside state.devices, so they hold only until the next set_devices().
struct Record {
    fakedevices::Device answers;
    size_t index = 0;
    bool open = false;
};

struct State {
    std::vector<Record> devices;
    int list_rc = 0;
    std::vector<libusb_device **> lists; // handed out, not freed
    std::vector<std::string> calls;
    std::vector<std::string> faults;
    int configs_out = 0;
};

State state;

// Valid only for pointers this fake handed out. The device and the handle of one Record are the
// same address, so both overloads lead to the same entry.
Record &record_of(libusb_device *dev)
{
    return *reinterpret_cast<Record *>(dev);
}

Record &record_of(libusb_device_handle *h)
{
    return *reinterpret_cast<Record *>(h);
}

// Builds the text that tests compare: what "open" and index 2 give is "open 2".
void call(const char *what, const Record &r)
{
    state.calls.push_back(std::string(what) + " " + std::to_string(r.index));
}

// Kept outside State, so set_devices() leaves it alone; it shares ownership of the connection
// until set_open() replaces it.
std::shared_ptr<wcid_connection> open_connection;

} // namespace

namespace fakedevices
{

void set_open(std::shared_ptr<wcid_connection> c)
{
    open_connection = std::move(c);
}

void set_devices(std::vector<Device> devices, int list_rc)
{
    // Lists the code did not free are deleted first, because the reset below drops the only record
    // of them.
    for (libusb_device **list : state.lists)
        delete[] list;
    state = State{};
    // push_back may move the records, so their addresses are stable only once this loop is done;
    // nothing resizes the vector afterwards.
    for (size_t i = 0; i < devices.size(); i++)
        state.devices.push_back(Record{devices[i], i, false});
    state.list_rc = list_rc;
}

libusb_device_handle *handle_of(size_t index)
{
    // at() throws for an index beyond the list instead of yielding a stray handle.
    return reinterpret_cast<libusb_device_handle *>(&state.devices.at(index));
}

const std::vector<std::string> &calls()
{
    return state.calls;
}

int open_handles()
{
    return static_cast<int>(std::count_if(state.devices.begin(), state.devices.end(),
                                          [](const Record &r) { return r.open; }));
}

int lists_out()
{
    return static_cast<int>(state.lists.size());
}

int configs_out()
{
    return state.configs_out;
}

const std::vector<std::string> &faults()
{
    return state.faults;
}

} // namespace fakedevices

// --- libusb ---

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    // `*list` stays untouched here and nothing is counted, so a failed call leaves nothing to
    // free.
    if (state.list_rc < 0)
        return state.list_rc;
    // One slot more than devices, for the closing null: three devices take four slots, and 3 is
    // returned.
    auto *devs = new libusb_device *[state.devices.size() + 1];
    for (size_t i = 0; i < state.devices.size(); i++)
        devs[i] = reinterpret_cast<libusb_device *>(&state.devices[i]);
    devs[state.devices.size()] = nullptr;
    state.lists.push_back(devs);
    *list = devs;
    return static_cast<ssize_t>(state.devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    // The search compares addresses only, so a list freed twice is noted as a fault and not
    // deleted again.
    auto it = std::find(state.lists.begin(), state.lists.end(), list);
    if (it == state.lists.end()) {
        state.faults.push_back("free of a list not handed out");
        return;
    }
    if (!unref_devices)
        state.faults.push_back("list freed without unreferencing its devices");
    state.lists.erase(it);
    delete[] list;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    const Record &r = record_of(dev);
    if (r.answers.descriptor_rc != 0)
        return r.answers.descriptor_rc;
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = r.answers.vid;
    desc->idProduct = r.answers.pid;
    // 0 means no serial string; 3 is the one index that libusb_get_string_descriptor_ascii() below
    // answers.
    desc->iSerialNumber = r.answers.serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    Record &r = record_of(dev);
    // Noted before the scripted result is looked at, so a refused open appears in calls() too.
    call("open", r);
    if (r.open)
        state.faults.push_back("device opened twice");
    // A refused device stays closed and `*handle` unwritten, so open_handles() does not count it.
    if (r.answers.open_rc != 0)
        return r.answers.open_rc;
    r.open = true;
    *handle = reinterpret_cast<libusb_device_handle *>(&r);
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int interface_number)
{
    Record &r = record_of(h);
    call("claim", r);
    if (!r.open)
        state.faults.push_back("claim on a closed handle");
    // A fault does not change the answer: claim_rc is returned either way.
    if (interface_number != 0)
        state.faults.push_back("claim of interface " + std::to_string(interface_number));
    return r.answers.claim_rc;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *h)
{
    Record &r = record_of(h);
    call("close", r);
    if (!r.open)
        state.faults.push_back("close of a closed handle");
    r.open = false;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *)
{
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return static_cast<uint8_t>(record_of(dev).index + 1);
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len)
{
    const Record &r = record_of(dev);
    std::vector<uint8_t> chain = r.answers.ports;
    // Gives each device a port of its own by default: index 2 sits at port 3, which with bus 1
    // makes "1-3".
    if (chain.empty())
        chain.push_back(static_cast<uint8_t>(r.index + 1));
    // A chain longer than the caller's buffer is refused whole, with nothing written.
    if (static_cast<int>(chain.size()) > len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(chain.begin(), chain.end(), ports);
    return static_cast<int>(chain.size());
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t index,
                                                   unsigned char *data, int length)
{
    const Record &r = record_of(h);
    call("serial", r);
    if (!r.open)
        state.faults.push_back("string descriptor read on a closed handle");
    if (index != 3 || r.answers.serial.empty())
        return LIBUSB_ERROR_PIPE;
    // Copies at most `length` bytes, embedded NULs included: with room for 4, "VT0001" yields
    // "VT00" and 4.
    const int n = std::min(length, static_cast<int>(r.answers.serial.size()));
    std::copy(r.answers.serial.begin(), r.answers.serial.begin() + n, data);
    return n;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    libusb_config_descriptor **config)
{
    const Record &r = record_of(dev);
    if (r.answers.config_rc != 0)
        return r.answers.config_rc;
    const auto &eps = r.answers.endpoints;
    // The extra zeroed element keeps a valid descriptor behind the pointer even when there are no
    // endpoints.
    auto *ep = new libusb_endpoint_descriptor[eps.size() + 1]{};
    for (size_t i = 0; i < eps.size(); i++) {
        ep[i].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep[i].bEndpointAddress = eps[i].address;
        ep[i].bmAttributes = eps[i].attributes;
        ep[i].wMaxPacketSize = eps[i].max_packet;
    }
    // Built from the inside out, since libusb's structs point to const: each level is filled
    // through its own pointer before its parent refers to it.
    auto *alt = new libusb_interface_descriptor{};
    alt->bInterfaceNumber = r.answers.interface_number;
    alt->bNumEndpoints = static_cast<uint8_t>(eps.size());
    alt->endpoint = ep;
    auto *itf = new libusb_interface{};
    itf->altsetting = alt;
    itf->num_altsetting = 1;
    auto *c = new libusb_config_descriptor{};
    c->bNumInterfaces = 1;
    c->interface = itf;
    state.configs_out++;
    *config = c;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config)
{
    if (!config)
        return;
    // Undoes exactly the one-interface, one-altsetting shape built above, innermost first, as each
    // level is reached through the one around it.
    delete[] config->interface->altsetting->endpoint;
    delete config->interface->altsetting;
    delete config->interface;
    delete config;
    state.configs_out--;
}

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    if (ctx)
        *ctx = nullptr;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *) {}

// The manager is not here: a new choice has nothing to wake.
void wcid_manager_wake() {}

std::shared_ptr<wcid_connection> wcid_connection_now()
{
    return open_connection;
}

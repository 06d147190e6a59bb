// A device list without a bus: link-time stand-ins for the libusb calls that
// find and open the reader (wcid_open.cpp): libusb_get_device_list,
// libusb_get_device_descriptor, libusb_open, libusb_claim_interface,
// libusb_close, libusb_free_device_list and the active configuration; the device's place on the bus
// (bus 1, the address, the port chain) and its serial number string.  Each device answers the open
// and the claim as a test tells it to; the fake keeps count of what was opened, claimed, closed and
// freed.
//
// Single-threaded: a test sets the list and calls the code from one thread.
#ifndef VANTREL_FAKE_DEVICES_H
#define VANTREL_FAKE_DEVICES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libusb.h>

struct wcid_connection;

namespace fakedevices
{

// The connection the manager would have open (wcid_connection_now()); null: none.
void set_open(std::shared_ptr<wcid_connection> c);

// One device of the list, and how it answers.
struct Device {
    uint16_t vid = 0x2E3C;
    uint16_t pid = 0x2331;
    int descriptor_rc = 0;      // what libusb_get_device_descriptor returns
    int open_rc = 0;            // what libusb_open returns
    int claim_rc = 0;           // what libusb_claim_interface returns
    std::vector<uint8_t> ports; // the port chain; empty: {index + 1}
    std::string serial;         // empty: no serial number (iSerialNumber 0)
    // The active configuration: one interface with these endpoints
    // (address, bmAttributes, wMaxPacketSize); config_rc < 0 is what
    // libusb_get_active_config_descriptor returns instead.
    struct Endpoint {
        uint8_t address;
        uint8_t attributes;
        uint16_t max_packet;
    };
    std::vector<Endpoint> endpoints = {{0x01, LIBUSB_TRANSFER_TYPE_BULK, 64},
                                       {0x81, LIBUSB_TRANSFER_TYPE_BULK, 64},
                                       {0x02, LIBUSB_TRANSFER_TYPE_BULK, 64},
                                       {0x82, LIBUSB_TRANSFER_TYPE_BULK, 64}};
    uint8_t interface_number = 0;
    int config_rc = 0;
};

// The devices libusb_get_device_list hands out, in this order; forgets the
// counts.  With list_rc < 0 the list itself can't be had.
void set_devices(std::vector<Device> devices, int list_rc = 0);

// The handle libusb_open gives for the device at `index`.
libusb_device_handle *handle_of(size_t index);

// What the code did, in order: "open 1", "claim 1", "close 1" (device indexes).
const std::vector<std::string> &calls();
// Handles opened and not closed.
int open_handles();
// Device lists handed out and not freed with their devices unreferenced.
int lists_out();
// Configuration descriptors handed out and not freed.
int configs_out();
// Misuses of the API (a claim of another interface, a close of a closed
// handle, a list freed twice ...); empty when the code behaved.
const std::vector<std::string> &faults();

} // namespace fakedevices

#endif

// The link's transfers as usbmon records in the capture file: the libusb
// calls that start transfers, wrapped, and the receive completions.
#include <algorithm>
#include <atomic>

#include "capture/capture.h"
#include "wcid.h"

namespace
{

int32_t usbmon_status(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return CAPTURE_ST_OK;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return CAPTURE_ST_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return CAPTURE_ST_CANCELLED;
    case LIBUSB_TRANSFER_STALL:
        return CAPTURE_ST_STALL;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return CAPTURE_ST_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return CAPTURE_ST_OVERFLOW;
    default:
        return CAPTURE_ST_ERROR;
    }
}

// A libusb error code as the status usbmon would show.
int32_t usbmon_error(int rc)
{
    switch (rc) {
    case LIBUSB_SUCCESS:
        return CAPTURE_ST_OK;
    case LIBUSB_ERROR_TIMEOUT:
        return CAPTURE_ST_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
        return CAPTURE_ST_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
        return CAPTURE_ST_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW:
        return CAPTURE_ST_OVERFLOW;
    case LIBUSB_ERROR_NO_MEM:
        return CAPTURE_ST_NO_MEMORY;
    case LIBUSB_ERROR_BUSY:
        return CAPTURE_ST_BUSY;
    case LIBUSB_ERROR_INVALID_PARAM:
        return CAPTURE_ST_INVALID;
    default:
        return CAPTURE_ST_ERROR;
    }
}

// Where the handle's device sits, as libusb numbers it.
void locate(libusb_device_handle *handle, capture_usb &r)
{
    libusb_device *dev = handle ? libusb_get_device(handle) : nullptr;
    if (dev) {
        r.bus = libusb_get_bus_number(dev);
        r.device = libusb_get_device_address(dev);
    }
}

// Ids for synchronous transfers, which have no transfer of their own to
// name them; odd, so they never meet a transfer's address.
std::atomic<uint64_t> next_sync_id{1};

uint64_t sync_id()
{
    return next_sync_id.fetch_add(2, std::memory_order_relaxed);
}

void record_transfer(const libusb_transfer *t, char type, int32_t status)
{
    capture_usb r;
    r.id = reinterpret_cast<uintptr_t>(t);
    r.type = type;
    r.endpoint = t->endpoint;
    r.status = status;
    locate(t->dev_handle, r);
    const bool in = t->endpoint & LIBUSB_ENDPOINT_IN;
    if (type == 'C') {
        const int32_t n = t->actual_length < 0 ? 0 : std::min(t->actual_length, t->length);
        r.length = static_cast<uint32_t>(n);
        if (in) {
            r.data = t->buffer;
            r.data_length = r.length;
        }
    } else {
        r.length = static_cast<uint32_t>(t->length);
        if (!in) {
            r.data = t->buffer;
            r.data_length = r.length;
        }
    }
    capture_record_usb(r);
}

} // namespace

int wcid_submit_transfer(libusb_transfer *t)
{
    const bool on = capture_running();
    if (on)
        record_transfer(t, 'S', CAPTURE_ST_PENDING);
    const int rc = libusb_submit_transfer(t);
    if (on && rc != 0)
        record_transfer(t, 'E', usbmon_error(rc));
    return rc;
}

void wcid_capture_completed(const libusb_transfer *t)
{
    if (capture_running())
        record_transfer(t, 'C', usbmon_status(t->status));
}

int wcid_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                       int length, int *transferred, unsigned int timeout)
{
    if (!capture_running())
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    capture_usb r;
    r.id = sync_id();
    r.endpoint = endpoint;
    r.status = CAPTURE_ST_PENDING;
    r.length = static_cast<uint32_t>(length);
    locate(handle, r);
    const bool in = endpoint & LIBUSB_ENDPOINT_IN;
    if (!in) {
        r.data = data;
        r.data_length = r.length;
    }
    capture_record_usb(r);
    const int rc = libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    const int n = *transferred < 0 ? 0 : std::min(*transferred, length);
    r.type = 'C';
    r.status = usbmon_error(rc);
    r.length = static_cast<uint32_t>(n);
    r.data = in ? data : nullptr;
    r.data_length = in ? r.length : 0;
    capture_record_usb(r);
    return rc;
}

int wcid_clear_halt(libusb_device_handle *handle, unsigned char endpoint)
{
    if (!capture_running())
        return libusb_clear_halt(handle, endpoint);
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    const uint8_t setup[8] = {0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00};
    capture_usb r;
    r.id = sync_id();
    r.xfer = CAPTURE_XFER_CONTROL;
    r.endpoint = 0x00;
    r.status = CAPTURE_ST_PENDING;
    r.setup = setup;
    locate(handle, r);
    capture_record_usb(r);
    const int rc = libusb_clear_halt(handle, endpoint);
    r.type = 'C';
    r.status = usbmon_error(rc);
    r.setup = nullptr;
    capture_record_usb(r);
    return rc;
}

// Finding and opening the reader: the first device, in the identity order
// (boot loader first), that opens and lets its interface 0 be claimed.  A
// device that another program holds or that this user may not open is
// passed over for the next one; when none opens, the first failure says why.
#include "wcid.h"

namespace
{
constexpr uint16_t wcid_pids[] = {WCID_PID_BOOT, WCID_PID_RUN1, WCID_PID_RUN2};

// Why a reader that failed to open is not open, as wcid_link_problem() tells
// it: this user may not open it, another program holds it, no driver serves
// it, it left meanwhile (WCID_ERR_GONE: no reason); any other failure, of
// memory for instance, is WCID_ERR_IO.
int32_t open_problem(int rc)
{
    const int32_t why = wcid_reason_of_libusb(rc);
    switch (why) {
    case WCID_ERR_ACCESS:
    case WCID_ERR_BUSY:
    case WCID_ERR_NO_DRIVER:
    case WCID_ERR_GONE:
        return why;
    default:
        return WCID_ERR_IO;
    }
}

// Opens `dev` and claims its interface; libusb's answer.
int open_and_claim(libusb_device *dev, libusb_device_handle **out)
{
    libusb_device_handle *h = nullptr;
    int rc = libusb_open(dev, &h);
    if (rc != 0)
        return rc;
    rc = libusb_claim_interface(h, WCID_INTERFACE);
    if (rc != 0) {
        libusb_close(h);
        return rc;
    }
    *out = h;
    return 0;
}
} // namespace

int32_t wcid_open_reader(libusb_device_handle **handle, uint16_t *pid)
{
    *handle = nullptr;
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &devs);
    if (n < 0)
        return WCID_ERR_IO;
    int32_t problem = WCID_ERR_NO_READER;
    for (uint16_t candidate : wcid_pids) {
        for (ssize_t i = 0; i < n && devs[i] && !*handle; i++) {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(devs[i], &desc) != 0 || desc.idVendor != WCID_VID ||
                desc.idProduct != candidate)
                continue;
            const int rc = open_and_claim(devs[i], handle);
            if (rc == 0) {
                *pid = candidate;
                break;
            }
            // A device that left meanwhile is no reason: it is not there.
            const int32_t why = open_problem(rc);
            if (problem == WCID_ERR_NO_READER && why != WCID_ERR_GONE)
                problem = why;
        }
        if (*handle)
            break;
    }
    libusb_free_device_list(devs, 1);
    return *handle ? WCID_OK : problem;
}

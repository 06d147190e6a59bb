/* The parts of the C interface whose layout and values hosts copy into
 * their own declarations (C#, Python, other languages): checked when this
 * file is built, for Linux and for the Windows cross-build alike, and
 * printed when it runs. */
#include <stddef.h>
#include <stdio.h>

#include "vantrel.h"

_Static_assert(sizeof(wcid_reader_info) == 100, "wcid_reader_info is 100 bytes");
_Static_assert(offsetof(wcid_reader_info, port) == 0, "port at 0");
_Static_assert(offsetof(wcid_reader_info, product_id) == 32, "product_id at 32");
_Static_assert(offsetof(wcid_reader_info, bus) == 34, "bus at 34");
_Static_assert(offsetof(wcid_reader_info, address) == 35, "address at 35");
_Static_assert(offsetof(wcid_reader_info, serial) == 36, "serial at 36");
_Static_assert(sizeof(wcid_error) == sizeof(int), "reasons are ints");
_Static_assert(WCID_OK == 0 && WCID_ERR_NOT_STARTED == 1 && WCID_ERR_NO_READER == 2 &&
                   WCID_ERR_ACCESS == 3 && WCID_ERR_BUSY == 4 && WCID_ERR_NO_DRIVER == 5 &&
                   WCID_ERR_ARGUMENT == 6 && WCID_ERR_IN_CALLBACK == 7 && WCID_ERR_FORKED == 8 &&
                   WCID_ERR_UPDATE_RUNNING == 9 && WCID_ERR_NO_BOOT_LOADER == 10 &&
                   WCID_ERR_RETRIES == 11 && WCID_ERR_CANCELLED_BY_READER == 12 &&
                   WCID_ERR_CANCELLED == 13 && WCID_ERR_IO == 14 && WCID_ERR_GONE == 15 &&
                   WCID_ERR_NO_MEMORY == 16 && WCID_ERR_BOOT_LOADER == 17 &&
                   WCID_ERR_CONFIGURATION == 18,
               "the reasons keep their values");

int main(void)
{
    printf("wcid_reader_info: %u bytes; port %u, product_id %u, bus %u, address %u, serial %u\n",
           (unsigned)sizeof(wcid_reader_info), (unsigned)offsetof(wcid_reader_info, port),
           (unsigned)offsetof(wcid_reader_info, product_id),
           (unsigned)offsetof(wcid_reader_info, bus), (unsigned)offsetof(wcid_reader_info, address),
           (unsigned)offsetof(wcid_reader_info, serial));
    /* The library the program loaded is the one its header describes. */
    if (vantrel_version() != (((uint32_t)VANTREL_VERSION_MAJOR << 16) |
                              ((uint32_t)VANTREL_VERSION_MINOR << 8) | VANTREL_VERSION_PATCH)) {
        printf("library version %x, header %d.%d.%d\n", (unsigned)vantrel_version(),
               VANTREL_VERSION_MAJOR, VANTREL_VERSION_MINOR, VANTREL_VERSION_PATCH);
        return 1;
    }
    return 0;
}

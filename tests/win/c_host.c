/* A host written in C, linked against an import library of vantrel.dll
 * (libvantrel.dll.a or vantrel.lib), with no reader attached:
 *   c_host stop   registers callbacks, starts, checks the writers refuse with
 *                 no reader, stops
 *   c_host exit   starts and returns from main without a stop */
#include <stdio.h>
#include <string.h>

#include "vantrel.h"

static void on_frame(uint8_t type, uint8_t *data, int32_t length)
{
    (void)type;
    (void)data;
    (void)length;
}

static void on_debug(uint8_t *data, int32_t length)
{
    (void)data;
    (void)length;
}

static void on_progress(uint32_t sent, uint32_t total)
{
    (void)sent;
    (void)total;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    const uint8_t payload[3] = {1, 2, 3};
    int failures = 0;
#define EXPECT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("FAILED: %s\n", #cond);                                                         \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

    EXPECT(wcid_device_connect_state() == -1);
    EXPECT(fw_update_progress_set(on_progress) == 0);
    EXPECT(wcid_manage_thread_init(on_frame, on_debug) == 0);
    if (strcmp(mode, "stop") == 0) {
        EXPECT(wcid_device_connect_state() == -1);
        EXPECT(wcid_data_write(payload, sizeof payload, 1) == -1);
        EXPECT(wcid_debug_write(payload, sizeof payload) == (int32_t)sizeof payload);
        EXPECT(device_cmd_send(0x10, payload, sizeof payload) == -1);
        EXPECT(fw_update_send(NULL, payload, sizeof payload) == -1);
        EXPECT(wcid_manage_thread_stop() == 0);
    } else if (strcmp(mode, "exit") != 0) {
        printf("usage: c_host stop|exit\n");
        return 2;
    }
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}

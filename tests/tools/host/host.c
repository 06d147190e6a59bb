/*
 * A minimal host built against an installed copy of the library: connects,
 * sends a command frame and waits for the reader's answer, sends a frame as
 * raw bytes, writes on the debug channel, then stops the library.  Plain C
 * on purpose: the public header must serve C hosts.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vantrel.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int frames;
static uint8_t last_cmd;
static uint8_t last_payload[64];
static int32_t last_length;

/* Runs on the library's thread: the payload is copied out. */
static void on_frame(uint8_t type, uint8_t *data, int32_t length)
{
    pthread_mutex_lock(&lock);
    last_cmd = type;
    last_length = length;
    memcpy(last_payload, data, length < 64 ? (size_t)length : 64);
    frames++;
    pthread_cond_broadcast(&arrived);
    pthread_mutex_unlock(&lock);
}

static void on_debug(uint8_t *data, int32_t length)
{
    (void)data;
    (void)length;
}

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits up to 3 s until `count` frames have arrived; prints the last one. */
static int wait_answer(int count)
{
    struct timespec until;
    int i, ok;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 3;
    pthread_mutex_lock(&lock);
    while (frames < count)
        if (pthread_cond_timedwait(&arrived, &lock, &until) != 0)
            break;
    ok = frames >= count;
    if (ok) {
        printf("host: answer cmd 0x%02x payload ", last_cmd);
        for (i = 0; i < last_length && i < 64; i++)
            printf("%02x", last_payload[i]);
        printf("\n");
    }
    pthread_mutex_unlock(&lock);
    return ok;
}

static int run(void)
{
    static const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    static const uint8_t raw_frame[] = {0x5a, 0x22, 0x01, 0x00, 0x7e, 0xa5};
    static const uint8_t debug_bytes[] = {'h', 'i'};
    int waited;

    for (waited = 0; wcid_device_connect_state() < 0 && waited < 5000; waited += 10)
        sleep_ms(10);
    if (wcid_device_connect_state() < 0) {
        printf("host: no reader\n");
        return 1;
    }
    printf("host: connected %04x\n", (unsigned)wcid_device_connect_state());

    if (device_cmd_send(0x21, ping, sizeof ping) != (int32_t)sizeof ping + 5 || !wait_answer(1))
        return 1;
    if (wcid_data_write(raw_frame, sizeof raw_frame, 1) != (int32_t)sizeof raw_frame ||
        !wait_answer(2))
        return 1;
    printf("host: debug write %d\n", wcid_debug_write(debug_bytes, sizeof debug_bytes));
    /* Refused at once (empty image): only shows that the entry points link. */
    waited = fw_update_progress_set(NULL);
    printf("host: progress %d, empty update %d\n", waited, fw_update_send("fw.bin", ping, 0));
    return 0;
}

int main(void)
{
    int rc, stopped;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (wcid_manage_thread_init(on_frame, on_debug) != 0) {
        printf("host: the manager did not start\n");
        return 1;
    }
    rc = run();
    stopped = wcid_manage_thread_stop();
    printf("host: stop %d, state %d\n", stopped, wcid_device_connect_state());
    return rc;
}

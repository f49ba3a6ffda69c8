/* A small C program against the client library: connects and logs in,
 * fetches the device list, writes an item when a value is given, and reads
 * it back.
 *
 *   cc read_write.c $(pkg-config --cflags --libs quarvo) -o read_write
 *   QV_PASSWORD=secret ./read_write 127.0.0.1 7878 operator Pump 12 21.5
 */
#include <stdio.h>
#include <stdlib.h>

#include <quarvo.h>
#include <quarvo_version.h>

static int fail(const char* what, int code) {
    fprintf(stderr, "%s: %s\n", what, quarvo_error_string(code));
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s HOST PORT USER DEVICE ITEM [VALUE]  (password in QV_PASSWORD)\n", argv[0]);
        return 2;
    }
    const char* password = getenv("QV_PASSWORD");
    printf("client library %s\n", QUARVO_VERSION_STRING);

    QuarvoClient* client = quarvo_new();
    /* Connect, then fetch the device list: queueing looks devices up in it. */
    int rc = quarvo_connect(client, argv[1], atoi(argv[2]), argv[3], password ? password : "");
    if (rc == QUARVO_SUCCESS) rc = quarvo_sync_devicelist(client);
    if (rc != QUARVO_SUCCESS) {
        quarvo_delete(client);
        return fail("connect", rc);
    }
    printf("%d devices\n", quarvo_get_device_count(client));

    if (argc > 6) quarvo_write_float(client, argv[4], argv[5], "", atof(argv[6]));
    quarvo_request_float(client, argv[4], argv[5], "");
    rc = quarvo_flush(client);
    double value = 0;
    if (rc == QUARVO_SUCCESS) rc = quarvo_result_float(client, argv[4], argv[5], "", &value);
    quarvo_disconnect(client);
    quarvo_delete(client);
    if (rc != QUARVO_SUCCESS) return fail("read", rc);
    printf("%s:%s = %g\n", argv[4], argv[5], value);
    return 0;
}

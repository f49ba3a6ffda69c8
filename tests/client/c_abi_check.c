/* Built as C against the shared client library: the public header compiles
 * in a C program and every quarvo_* name resolves from libquarvo.so. */
#include "client/quarvo.h"

#include <stdio.h>
#include <string.h>

/* One function-pointer type lets every exported function share a single array, whatever its own
   signature. Converting between function pointer types is allowed in C as long as no call is made
   through the converted pointer. */
typedef void (*AnyFunction)(void);

int main(void) {
    /* Taking the address of each name makes the program refer to every exported symbol. A name the
       shared library lacks therefore stops the program from linking or loading. */
    const AnyFunction functions[] = {
        (AnyFunction)quarvo_new, (AnyFunction)quarvo_delete, (AnyFunction)quarvo_connect,
        (AnyFunction)quarvo_connect_with_challenge, (AnyFunction)quarvo_disconnect,
        (AnyFunction)quarvo_has_connection, (AnyFunction)quarvo_error_string,
        (AnyFunction)quarvo_request_integer, (AnyFunction)quarvo_request_float, (AnyFunction)quarvo_request_buf,
        (AnyFunction)quarvo_write_integer, (AnyFunction)quarvo_write_float, (AnyFunction)quarvo_write_buf,
        (AnyFunction)quarvo_flush, (AnyFunction)quarvo_flush_with_prio, (AnyFunction)quarvo_result_integer,
        (AnyFunction)quarvo_result_float, (AnyFunction)quarvo_result_buf, (AnyFunction)quarvo_reset,
        (AnyFunction)quarvo_sync_devicelist, (AnyFunction)quarvo_get_device_count,
        (AnyFunction)quarvo_get_first_device, (AnyFunction)quarvo_get_next_device,
        (AnyFunction)quarvo_get_nth_device, (AnyFunction)quarvo_device_new, (AnyFunction)quarvo_device_delete,
        (AnyFunction)quarvo_device_set_id, (AnyFunction)quarvo_device_set_type,
        (AnyFunction)quarvo_device_set_name, (AnyFunction)quarvo_device_set_description,
        (AnyFunction)quarvo_device_set_hardware, (AnyFunction)quarvo_device_get_name,
        (AnyFunction)quarvo_device_get_description, (AnyFunction)quarvo_device_get_hardware,
        (AnyFunction)quarvo_set_client_info, (AnyFunction)quarvo_get_client_info,
        (AnyFunction)quarvo_send_client_info,
    };
    /* The element count is taken from sizeof, so a name added to the list needs no other change. */
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        if (!functions[i]) {
            /* The number printed is the function's position in the list above, counted from zero. */
            printf("function %u missing\n", (unsigned)i);
            return 1;
        }
    }
    QuarvoClient* client = quarvo_new();
    DeviceInfo* device = quarvo_device_new();
    quarvo_device_set_name(device, "Pump");
    /* These checks need no daemon. A fresh client has no connection, and flushing it gives
       QUARVO_NO_CONNECTION. The status text of QUARVO_DEVICE_NOT_FOUND is compared as well. The
       DeviceInfo fields are read directly from C, so the struct as declared in the header is
       usable; a new record has id 0. */
    int ok = client && quarvo_has_connection(client) == 0 && quarvo_flush(client) == QUARVO_NO_CONNECTION &&
             strcmp(quarvo_error_string(QUARVO_DEVICE_NOT_FOUND), "Device not found") == 0 &&
             strcmp(device->name, "Pump") == 0 && device->id == 0;
    quarvo_device_delete(device);
    quarvo_delete(client);
    puts(ok ? "ok" : "failed");
    /* The exit status is 0 only when every check above held. */
    return ok ? 0 : 1;
}

/* The contract between the host daemon and its plugins: the records a plugin
 * publishes and fills, and the services the daemon hands it at init.
 *
 * Every record is laid out word by word (a word is a pointer, uintptr_t), in
 * the order fixed here; a 32-bit build gives the historical byte counts.
 * Usable from C and C++.
 *
 * Thread rules: the daemon calls the operations of one Network one at a time.
 * A plugin thread that talks on its network brackets each exchange with
 * network_lock(net, 10) / network_unlock(net). log_error and log_info may be
 * called from any thread.
 */
#ifndef QV_PLUGIN_API_H
#define QV_PLUGIN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(QV_EXPORTS_FROM_DEF)
#define QV_EXPORT /* the DLL's definition file lists its exports */
#elif defined(_WIN32)
#define QV_EXPORT __declspec(dllexport)
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

/* Result of every network operation; success is {1, 0} (status_ok). */
typedef struct Status {
    int32_t w0;
    int32_t w1;
} Status;

/* A device known to the daemon; same layout as the client's DeviceInfo.
 * Plugins read only `hardware`. */
typedef struct Device {
    uint16_t id;
    char* name;
    char* description;
    char* hardware;
    uint8_t type;
} Device;

typedef struct Network Network;
typedef struct NetworkType NetworkType;

/* Factory of a network type: allocates and fills one Network. */
typedef Network* (*NetworkFactory)(void* host_handle);

/* Services of the daemon, sixteen words, given to init by value. */
typedef struct HostApi {
    Status (*status_error)(int domain, int code);           /* 0 */
    Status (*status_ok)(void);                              /* 1 */
    Network* (*network_alloc)(int size);                    /* 2 */
    void* unused3;                                          /* 3 */
    void (*network_init)(Network* net, void* host_handle,
                         const NetworkType* type);          /* 4 */
    void (*network_disconnect)(Network* net);               /* 5 */
    int (*network_is_connected)(Network* net);              /* 6 */
    void (*network_lock)(Network* net, int priority);       /* 7 */
    void (*network_unlock)(Network* net);                   /* 8 */
    void* unused9;                                          /* 9 */
    void (*register_network_type)(const char* name,
                                  NetworkFactory factory);  /* 10 */
    void (*unregister_network_type)(const char* name);      /* 11 */
    const char* (*config_dir)(void);                        /* 12 */
    void (*log_error)(const char* fmt, ...);                /* 13 */
    void (*log_info)(const char* fmt, ...);                 /* 14 */
    uintptr_t type_cookie;                                  /* 15 */
} HostApi;

/* One static record per plugin file; get_plugin_info returns its address. */
typedef struct PluginInfo {
    const char* name;
    const char* short_description;
    const char* long_description;
    int (*init)(HostApi host);
    int (*unload)(void);
} PluginInfo;

enum { QV_OPTION_INTEGER = 0, QV_OPTION_STRING = 1 };

/* One row of an option table; a table ends with a row of zeros. */
typedef struct OptionDesc {
    const char* key;
    const char* description;
    int kind; /* QV_OPTION_STRING or QV_OPTION_INTEGER */
} OptionDesc;

/* One static record per network plugin, eight words. */
struct NetworkType {
    const OptionDesc* options;
    uintptr_t type_cookie;
    void (*set_integer)(Network* net, const char* key, int value);
    void (*set_string)(Network* net, const char* key, const char* value);
    void* zero4;
    void (*get_integer)(Network* net, const char* key, int* out);
    void (*get_string)(Network* net, const char* key, const char** out);
    void* zero7;
};

/* Eighteen operation slots; a plugin's own words follow the slots in its
 * own record, which begins with a Network:
 *     typedef struct { Network net; void* state; } MyNetwork;
 * Slots 0 and 15 belong to the daemon. */
struct Network {
    void* slot0;                                                          /* 0 */
    Status (*request_integer)(Network* net, Device* dev, const char* item,
                              const char* flag);                          /* 1 */
    Status (*write_integer)(Network* net, Device* dev, const char* item,
                            const char* flag, int value);                 /* 2 */
    Status (*request_float)(Network* net, Device* dev, const char* item,
                            const char* flag);                            /* 3 */
    Status (*write_float)(Network* net, Device* dev, const char* item,
                          const char* flag, double value);                /* 4 */
    Status (*request_buf)(Network* net, Device* dev, const char* item,
                          const char* flag, int size);                    /* 5 */
    Status (*write_buf)(Network* net, Device* dev, const char* item,
                        const char* flag, const void* data, int length);  /* 6 */
    Status (*flush)(Network* net);                                        /* 7 */
    Status (*result_integer)(Network* net, Device* dev, const char* item,
                             const char* flag, int* out);                 /* 8 */
    Status (*result_float)(Network* net, Device* dev, const char* item,
                           const char* flag, double* out);                /* 9 */
    Status (*result_buf)(Network* net, Device* dev, const char* item,
                         const char* flag, void* out, int size);          /* 10 */
    Status (*reset)(Network* net);                                        /* 11 */
    void (*destroy)(Network* net);                                        /* 12 */
    Status (*connect)(Network* net);                                      /* 13 */
    Status (*disconnect)(Network* net);                                   /* 14 */
    void* slot15;                                                         /* 15 */
    const char* (*describe)(Network* net);                                /* 16 */
    const char* (*type_name)(Network* net);                               /* 17 */
};

/* Entry points a plugin file exports. */
typedef const PluginInfo* (*GetPluginInfoFn)(void);
QV_EXPORT const PluginInfo* get_plugin_info(void);

/* Optional: the words for a failure Status of this plugin (its domain and
 * code), for the daemon's log; null when the plugin has none for it. */
typedef const char* (*PluginStatusTextFn)(int domain, int code);
#define QV_PLUGIN_STATUS_TEXT_NAME "plugin_status_text"

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
static_assert(sizeof(Status) == 8, "Status is two 32-bit words");
static_assert(sizeof(HostApi) == 16 * sizeof(void*), "HostApi is sixteen words");
static_assert(sizeof(PluginInfo) == 5 * sizeof(void*), "PluginInfo is five words");
static_assert(sizeof(NetworkType) == 8 * sizeof(void*), "NetworkType is eight words");
static_assert(sizeof(Network) == 18 * sizeof(void*), "Network has eighteen slots");
#endif

/* The byte counts of the records in a 32-bit build (the Windows DLLs). */
#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
#define QV_RECORD_BYTES(type, bytes) static_assert(sizeof(type) == (bytes), #type " is " #bytes " bytes")
#else
#define QV_RECORD_BYTES(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " is " #bytes " bytes")
#endif
QV_RECORD_BYTES(Status, 8);
QV_RECORD_BYTES(Device, 20);
QV_RECORD_BYTES(HostApi, 64);
QV_RECORD_BYTES(PluginInfo, 20);
QV_RECORD_BYTES(OptionDesc, 12);
QV_RECORD_BYTES(NetworkType, 32);
QV_RECORD_BYTES(Network, 72);
#undef QV_RECORD_BYTES
#endif

#endif /* QV_PLUGIN_API_H */

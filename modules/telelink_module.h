/*
 * Interface between a telelink program and its loadable modules.
 *
 * A module is a shared library named in the program's "-loadModules" argument or in the
 * "loadModules" configuration key (names separated by ";"). It exports the five hooks declared
 * below with C linkage; a library lacking any of them is not loaded. Every hook and every service
 * runs on the program's event-loop thread; a module must not call a service from a thread of its
 * own. All results are 0 on success.
 */
#ifndef TELELINK_MODULE_H
#define TELELINK_MODULE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define MODULE_EXPORT __declspec(dllexport)
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

/* Opaque values handed to the module and passed back unchanged. */
typedef struct ModuleHandleOpaque* ModuleHandle;
typedef struct ModuleTimerOpaque* ModuleTimer;

/* States a module reports with report_state (1 to 5), and those the program gives it. */
enum {
    MODULE_NULL = -1,         /* not loaded, or shut down */
    MODULE_INITIALIZED = 0,   /* mod_init succeeded */
    MODULE_STOPPED = 1,       /* the module has stopped */
    MODULE_STOP_PENDING = 2,  /* mod_stop succeeded, the module has not yet reported */
    MODULE_STARTED = 3,       /* the module has started */
    MODULE_START_PENDING = 4, /* mod_start succeeded, the module has not yet reported */
    MODULE_PENDING = 5
};

/* Failure results of the services. */
enum {
    MODULE_ERR_INVALID_HANDLE = -10,
    MODULE_ERR_INVALID_STATE = -11,
    MODULE_ERR_INVALID_TIMER = -13,
    MODULE_ERR_INVALID_FD = -33,
    MODULE_ERR_INVALID_MARKER = -40
};

/* Receives every log line of the program while installed: 0, the log's name, the printf format
 * and its arguments. */
typedef int32_t (*ModuleLogSink)(int32_t zero, const char* logName, const char* format, va_list arguments);
/* A module timer expired; userData is the one given to the last start_timer. */
typedef int32_t (*ModuleTimerCallback)(ModuleTimer timer, void* userData);
/* A watched descriptor is ready. */
typedef int32_t (*ModuleFdCallback)(int32_t fd, void* userData);
/* An observed notification was delivered; userData is what post_notification carried, or null. */
typedef int32_t (*ModuleNotificationCallback)(const char* name, void* userData);

/* The services, in this order, handed to mod_init by value. */
typedef struct ModuleServices {
    int32_t (*set_log_callback)(ModuleHandle handle, ModuleLogSink sink);
    int32_t (*clear_log_callback)(ModuleHandle handle);
    /* The state changes when the program handles the report, not during the call. */
    int32_t (*report_state)(ModuleHandle handle, int32_t state);
    /* The latest failure of any module or service, or "No error". */
    const char* (*last_error)(void);
    /* The configuration's value (key compared ignoring case), else the program's setting of that
     * exact name; null when neither exists. Valid until the module returns to the program. */
    const char* (*get_config_value)(ModuleHandle handle, const char* key);
    /* The program's command line, argument 0 first; valid for the life of the process. */
    const char* const* (*get_arguments)(ModuleHandle handle, int32_t* count);
    /* A new stopped one-shot timer; null on failure. */
    ModuleTimer (*create_timer)(ModuleHandle handle, ModuleTimerCallback callback);
    /* Seconds must be greater than 0. A timer expires once per start. */
    int32_t (*start_timer)(ModuleHandle handle, ModuleTimer timer, uint32_t seconds, void* userData);
    int32_t (*stop_timer)(ModuleHandle handle, ModuleTimer timer);
    int32_t (*destroy_timer)(ModuleHandle handle, ModuleTimer timer);
    /* One call of the callback when the descriptor is next readable (writable): ask again from the
     * callback for the next one. A descriptor has one callback and user data for both directions;
     * a second call replaces them. The module keeps the descriptor: the program never reads,
     * writes or closes it. MODULE_ERR_INVALID_FD for a negative descriptor. */
    int32_t (*add_fd_for_read)(ModuleHandle handle, int32_t fd, ModuleFdCallback callback, void* userData);
    int32_t (*add_fd_for_write)(ModuleHandle handle, int32_t fd, ModuleFdCallback callback, void* userData);
    /* Stops watching; call it before closing the descriptor. MODULE_ERR_INVALID_FD when it is not
     * watched. */
    int32_t (*remove_fd)(ModuleHandle handle, int32_t fd);
    /* A module observing "ServerShutdown" is not called back for it: the program stops instead. */
    int32_t (*add_notification_observer)(ModuleHandle handle, const char* name,
                                         ModuleNotificationCallback callback);
    int32_t (*remove_notification_observer)(ModuleHandle handle, const char* name);
    /* Delivered later from the event loop. Posting "ConfigurationAvailable" with userData pointing
     * to a null-terminated list of texts (key, value, key, value, ...) applies them to the
     * configuration and runs the program's configuration steps again. */
    int32_t (*post_notification)(ModuleHandle handle, const char* name, void* userData);
    /* Asks the program to shut down. */
    int32_t (*request_stop)(ModuleHandle handle);
    /* The program's status as a null-terminated list of texts (key, value, ...), or null when it
     * has none. Valid until the next call. */
    const char* const* (*get_status)(ModuleHandle handle);
} ModuleServices;

/* The hooks; *seconds is preset to 0 and may be set to the time the module needs to report
 * MODULE_STARTED (or MODULE_STOPPED); 0 means no limit. */
typedef int32_t (*ModuleInitHook)(ModuleHandle handle, ModuleServices services);
typedef int32_t (*ModuleStartHook)(int32_t* seconds);
typedef int32_t (*ModuleStopHook)(int32_t* seconds);
typedef int32_t (*ModuleShutdownHook)(void);
/* The text of the module's last failure, or null. */
typedef const char* (*ModuleLastErrorHook)(void);

MODULE_EXPORT int32_t mod_init(ModuleHandle handle, ModuleServices services);
MODULE_EXPORT int32_t mod_start(int32_t* seconds);
MODULE_EXPORT int32_t mod_stop(int32_t* seconds);
MODULE_EXPORT int32_t mod_shutdown(void);
MODULE_EXPORT const char* mod_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TELELINK_MODULE_H */

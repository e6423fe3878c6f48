/* A loadable module for the end-to-end tests: writes the program's status to the file named by
 * the configuration key "statusFile" when it starts and then every second, one "key=value" line
 * per entry. The file is replaced whole, so a reader never sees half of it. */
#include "modules/telelink_module.h"

#include <stdio.h>
#include <string.h>

static ModuleHandle gHandle;
static ModuleServices gServices;
static ModuleTimer gTimer;
static char gPath[512];

static void writeStatus(void) {
    char temporary[sizeof gPath + 8];
    const char* const* status = gServices.get_status(gHandle);
    FILE* file;
    snprintf(temporary, sizeof temporary, "%s.new", gPath);
    file = fopen(temporary, "w");
    if (file == NULL) {
        return;
    }
    for (; status != NULL && status[0] != NULL && status[1] != NULL; status += 2) {
        fprintf(file, "%s=%s\n", status[0], status[1]);
    }
    fclose(file);
    rename(temporary, gPath);
}

static int32_t statusTimerExpired(ModuleTimer timer, void* userData) {
    (void)userData;
    writeStatus();
    return gServices.start_timer(gHandle, timer, 1, NULL);
}

MODULE_EXPORT int32_t mod_init(ModuleHandle handle, ModuleServices services) {
    const char* path;
    gHandle = handle;
    gServices = services;
    path = services.get_config_value(handle, "statusFile");
    if (path == NULL || strlen(path) >= sizeof gPath) {
        return 1;
    }
    strcpy(gPath, path);
    return 0;
}

MODULE_EXPORT int32_t mod_start(int32_t* seconds) {
    (void)seconds;
    gTimer = gServices.create_timer(gHandle, statusTimerExpired);
    if (gTimer == NULL) {
        return 1;
    }
    writeStatus();
    gServices.start_timer(gHandle, gTimer, 1, NULL);
    return gServices.report_state(gHandle, MODULE_STARTED);
}

MODULE_EXPORT int32_t mod_stop(int32_t* seconds) {
    (void)seconds;
    gServices.stop_timer(gHandle, gTimer);
    return gServices.report_state(gHandle, MODULE_STOPPED);
}

MODULE_EXPORT int32_t mod_shutdown(void) {
    return 0;
}

MODULE_EXPORT const char* mod_last_error(void) {
    return "statusFile missing";
}

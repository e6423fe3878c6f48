/* What the test module records, shared by the module (C) and the tests (C++). */
#ifndef TEST_MODULE_CONTROL_H
#define TEST_MODULE_CONTROL_H

#include "modules/telelink_module.h"

typedef struct TestModuleControl {
    ModuleHandle handle;
    ModuleServices services;
    int32_t initCalls;
    int32_t startCalls;
    int32_t stopCalls;
    int32_t shutdownCalls;
    /* The module's own pipe (TESTMOD_WATCH_PIPE; a socket pair on Windows): its ends, -1 while there
     * is none. */
    int32_t pipeRead;
    int32_t pipeWrite;
    /* Calls of its descriptor callbacks, whether each had the user data given with the watch,
     * and what it read from the pipe. */
    int32_t readCalls;
    int32_t writeCalls;
    int32_t userDataMismatches;
    char received[64];
    int32_t receivedLength;
} TestModuleControl;

#endif

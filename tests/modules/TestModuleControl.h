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
} TestModuleControl;

#endif

#pragma once

#include "foundation/FObject.h"

class FString;

// What the application frame asks of the loadable modules' handler. The handler lives on the
// floor above the frame (modules/); the program's entry tells the frame how to make one.
class FModuleHost : public FObject {
public:
    // Loads and starts the modules listed in the setting "loadModules".
    virtual void start() = 0;
    // Whether a module of this name is loaded.
    virtual bool hasModuleNamed(FString* name) = 0;
    // Loads and starts one module; a failed start removes it and writes failureLine (printf with
    // the error text).
    virtual void loadAndStartModule(FString* name, const char* failureLine) = 0;
    // Asks every module to stop; gModulesStopped follows.
    virtual void stopAll() = 0;

protected:
    ~FModuleHost() override = default;
};

// Makes the program's module handler (a new object, count 1).
using ModuleHostMaker = FModuleHost* (*)();

// Called by the program's entry before the frame runs; without it the frame loads no modules.
void setModuleHostMaker(ModuleHostMaker maker);

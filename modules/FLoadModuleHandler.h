#pragma once

#include "app/FModuleHost.h"
#include "foundation/FLog.h"
#include "foundation/FRef.h"
#include "modules/telelink_module.h"

class FLoadModule;
class FMutableArray;
class FNotification;
class FString;
class FTimer;

// All loadable modules of the program: loads, starts and stops them, follows their state reports
// and time-outs, and sets gModulesStopped once they have all stopped (or the stop limit passed).
class FLoadModuleHandler : public FModuleHost {
public:
    // Seconds the modules get to stop before the program ends without them.
    static constexpr int kStopLimitSeconds = 15;

    // Becomes the module services' handler (gModuleHandler).
    FLoadModuleHandler();

    FString* className() override;
    // "Modules: <description of the list>".
    FString* description() override;
    // The stop limit expired.
    void processEvent(FEvent* event) override;
    void perform(FString* selector, FObject* argument) override;

    // Virtual slot after those of FModuleHost.
    virtual void performNotification(FNotification* notification);

    // Loads and initialises one module; null (and a log line) when that failed.
    FLoadModule* loadModule(FString* name);
    // Loads and starts the modules listed in the setting "loadModules".
    void start() override;
    bool hasModuleNamed(FString* name) override;
    void loadAndStartModule(FString* name, const char* failureLine) override;
    // Starts a loaded module; on failure it is shut down and removed, and logLine (printf with the
    // error text) is written. 0 or the module's error code.
    int startModule(FLoadModule* module, const char* logLine);
    // Asks every module to stop; gModulesStopped follows. Later calls change nothing.
    void stopAll() override;
    // One pass over the modules while stopping.
    void stop();

    // Removes a module from the list; it takes no further calls.
    void removeModule(FLoadModule* module);
    // The loaded module with this handle, or null.
    FLoadModule* moduleForHandle(ModuleHandle handle) const;
    // A module in the list with this name, or null.
    FLoadModule* moduleNamed(FString* name) const;

    FMutableArray* modules() const { return _modules.get(); }
    bool isStopping() const { return _stopping; }
    FString* lastError() const { return _lastError.get(); }
    void setLastError(FString* text);
    void setLastError(const char* text);

protected:
    ~FLoadModuleHandler() override;

private:
    // The time-out line at level 1 with the module's error.
    void moduleTimedOut(FLoadModule* module, const char* line);

    FRef<FMutableArray> _modules;
    FRef<FString> _lastError;
    bool _stopping = false;
    FRef<FTimer> _stopTimer;
};

// The handler the module services work with; null while none exists.
extern FLoadModuleHandler* gModuleHandler;

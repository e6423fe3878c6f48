#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "modules/telelink_module.h"
#include "platform/SharedLibrary.h"

#include <cstdint>

class FMutableArray;
class FDictionary;
class FMutableDictionary;
class FNotification;
class FString;
class FTimer;
class FWatchedFileHandle;

// One loadable module: its library, its five hooks, its state as the frame and the module see
// it, its last error, and what it registered through the module services (timers, notification
// observers, watched descriptors).
class FLoadModule : public FObject {
public:
    // States, as the module reports them and as the frame sets them.
    enum State {
        STATE_NULL = MODULE_NULL,
        STATE_INITIALIZED = MODULE_INITIALIZED,
        STATE_STOPPED = MODULE_STOPPED,
        STATE_STOP_PENDING = MODULE_STOP_PENDING,
        STATE_STARTED = MODULE_STARTED,
        STATE_START_PENDING = MODULE_START_PENDING,
        STATE_PENDING = MODULE_PENDING
    };

    explicit FLoadModule(FString* name);

    FString* className() override;
    // "Module <name>, state <n> (<state name>)".
    FString* description() override;
    // The same object, or a module with the same loaded handle or an equal name.
    bool isEqual(FObject* other) override;
    // The pending time-out and the module's timers report here.
    void processEvent(FEvent* event) override;
    void perform(FString* selector, FObject* argument) override;

    // Virtual slot after those of FObject: a notification the module observes.
    virtual void performNotification(FNotification* notification);

    // Loads the library, resolves the hooks and calls mod_init: 0, or the (negative) error code.
    int initialize();
    // mod_start / mod_stop, arming the time-out the module announces: 0 or -3.
    int start();
    int stop();
    // mod_shutdown: 0 or -3 (the library is then freed at once).
    int shutdown();
    // A state the module reported; values outside -1..5 are ignored.
    void setState(int state);

    // Ends every registration (timers, observers, the log sink it installed); from now on the
    // frame calls nothing of the module.
    void retire();

    // Records an error: the code, "(code)message" as the error text and as the handler's last
    // error.
    void setError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The module's handle in service calls: non-zero while the library is loaded, unique among
    // the modules of the process.
    ModuleHandle handle() const;
    bool isLoaded() const { return _library != nullptr; }
    bool isRetired() const { return _retired; }
    FString* name() const { return _name.get(); }
    int state() const { return _modState; }
    FString* errorText() const { return _errorText.get(); }
    int errorCode() const { return _errorCode; }
    // The text of mod_last_error, or "no error msg from module".
    const char* hookErrorText() const;
    static const char* stateName(int state);

    // Service support.
    FTimer* createTimer(ModuleTimerCallback callback);
    // The timer when it is one of this module's, else null (the reference is never dereferenced).
    FTimer* timerForReference(ModuleTimer reference) const;
    void removeTimer(FTimer* timer);
    // The observer entry for a notification name, or null.
    FMutableDictionary* observerForName(const char* name) const;
    // A second registration for the same name replaces the callback.
    void addObserver(const char* name, ModuleNotificationCallback callback);
    void removeObserver(FMutableDictionary* observer);
    // Watches the descriptor for reading (or writing) and calls the callback with the user data
    // when it is ready; a second registration replaces callback and user data for both
    // directions. False when the descriptor cannot be watched.
    bool watchDescriptor(int fd, bool forWrite, ModuleFdCallback callback, void* userData);
    // Stops watching; false when the descriptor was not watched.
    bool unwatchDescriptor(int fd);

protected:
    ~FLoadModule() override;

private:
    // Resolves one hook; null and -2 recorded when it is missing.
    void* resolveHook(const char* hookName);
    void dropRegistrations();
    void freeLibrary();
    void stopPendingTimer();
    // mod_start or mod_stop with the time-out it announces.
    int callPendingHook(ModuleStartHook hook, State pendingState, const char* hookName);
    void postTimeout(const char* name);
    void pendingTimerExpired();
    void checkModuleTimers(FTimer* timer);
    void checkModuleNotifications(FNotification* notification);
    void checkModuleSockets(FWatchedFileHandle* watcher);
    // The "callback" of a registration's user information, or null with the line for what is
    // missing (each takes the module's description).
    void* registeredCallback(FDictionary* info, const char* withoutInfo, const char* withoutCallback);
    // The watcher of a descriptor, or null.
    FWatchedFileHandle* watcherForDescriptor(int fd) const;

    FRef<FString> _name;
    platform::LibraryHandle _library = nullptr;
    std::uintptr_t _handle = 0;
    ModuleInitHook _modInit = nullptr;
    ModuleStartHook _modStart = nullptr;
    ModuleStopHook _modStop = nullptr;
    ModuleShutdownHook _modShutdown = nullptr;
    ModuleLastErrorHook _modLastError = nullptr;
    std::int32_t _modState = STATE_NULL;
    FRef<FString> _errorText;
    std::int32_t _errorCode = 0;
    FRef<FTimer> _pendingTimer;
    FRef<FMutableArray> _timers;
    FRef<FMutableArray> _observers;
    FRef<FMutableArray> _watchers;
    bool _retired = false;
};

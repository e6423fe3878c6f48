/*
 * Implements the function table through which loaded modules call back into the program. Except
 * for lastError, each service first turns the caller's handle into a listed module with
 * moduleFor() and gives an error code or null when that fails. Timers, descriptors and observers
 * are then handled by the FLoadModule itself, while state reports and posted notifications go into
 * the notification queue. Failures leave their text with the handler, where lastError() reads it.
 * Text lists are returned from static storage, so modules get pointers they do not own.
 */
#include "modules/ModuleServices.h"

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "foundation/FLog.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationQueue.h"
#include "events/FTimer.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "foundation/FVoid.h"
#include "modules/FLoadModule.h"
#include "modules/FLoadModuleHandler.h"

#include <string>
#include <vector>

namespace {

// The module whose library installed the log sink, so that the sink goes with the library.
ModuleHandle gLogSinkOwner = nullptr;

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The loaded module with this handle; otherwise null and "Invalid handle" as the last error.
FLoadModule* moduleFor(ModuleHandle handle) {
    // Without a handler there is nowhere to record the error. A non-null result therefore also
    // proves that gModuleHandler is set, which the services rely on when they use it unchecked.
    if (gModuleHandler == nullptr) {
        return nullptr;
    }
    FLoadModule* module = gModuleHandler->moduleForHandle(handle);
    if (module == nullptr) {
        gModuleHandler->setLastError("Invalid handle");
    }
    return module;
}

// A list of texts with their storage, kept until it is replaced.
struct TextList {
    // The pointers refer to the strings held here, and adding a string can move them all. build()
    // must therefore run after the last addition and again after every change.
    std::vector<std::string> texts;
    std::vector<const char*> pointers;

    void build() {
        pointers.clear();
        for (const std::string& entry : texts) {
            pointers.push_back(entry.c_str());
        }
        // The null entry marks the end for callers that get no count: two texts give three
        // pointers.
        pointers.push_back(nullptr);
    }
};

int32_t setLogCallback(ModuleHandle handle, ModuleLogSink sink) {
    if (moduleFor(handle) == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    gLogCallback = sink;
    // There is one sink for the whole program, so a later call replaces both sink and owner. A
    // null sink leaves no owner, as clearLogCallback() does.
    gLogSinkOwner = sink != nullptr ? handle : nullptr;
    return 0;
}

int32_t clearLogCallback(ModuleHandle handle) {
    if (moduleFor(handle) == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    gLogCallback = nullptr;
    gLogSinkOwner = nullptr;
    return 0;
}

int32_t reportState(ModuleHandle handle, int32_t state) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    if (state < MODULE_STOPPED || state > MODULE_PENDING) {
        gModuleHandler->setLastError("Invalid state");
        return MODULE_ERR_INVALID_STATE;
    }
    // The keys must match those read in FLoadModuleHandler::performNotification(), or the report
    // is ignored.
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(module, text("LoadableModule"));
    info->setObjectForKey(FNumber::numberWithInt(state), text("ModuleState"));
    // The state is not applied here, so 0 means that the report was queued; module->state() can
    // still be the old one when the module continues.
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(text("SelfReportStatusNotification"), gModuleHandler, info));
    return 0;
}

// The text belongs to the handler and may go when the next error replaces it, so a caller that
// needs it longer must copy it.
const char* lastError() {
    FString* error = gModuleHandler != nullptr ? gModuleHandler->lastError() : nullptr;
    return error != nullptr ? error->cString() : "No error";
}

const char* getConfigValue(ModuleHandle handle, const char* key) {
    if (moduleFor(handle) == nullptr) {
        return nullptr;
    }
    // The configuration wins over the settings: a key with "1" in gConfig and "2" in gSettings
    // gives "1". A null key skips both lookups and ends in the error below, written as "<null>".
    FString* value = gConfig != nullptr && key != nullptr ? gConfig->valueForKey(key) : nullptr;
    if (value != nullptr) {
        return value->cString();
    }
    FObject* setting = gSettings != nullptr && key != nullptr ? gSettings->objectForCStringKey(key) : nullptr;
    if (setting != nullptr) {
        // A setting need not be a text, so its description is returned.
        return setting->description()->cString();
    }
    FString* file = gConfig != nullptr ? gConfig->fileName() : nullptr;
    gModuleHandler->setLastError(FString::stringWithFormat("Key %s not found in configuration file %s",
                                                           key != nullptr ? key : "<null>",
                                                           file != nullptr ? file->cString() : "<null>"));
    return nullptr;
}

const char* const* getArguments(ModuleHandle handle, int32_t* count) {
    if (moduleFor(handle) == nullptr) {
        if (count != nullptr) {
            *count = 0;
        }
        return nullptr;
    }
    // moduleArguments() writes its count unconditionally, while a module may pass null for it; the
    // local variable bridges the two.
    int total = 0;
    const char* const* arguments = moduleArguments(&total);
    if (count != nullptr) {
        *count = total;
    }
    return arguments;
}

ModuleTimer createTimer(ModuleHandle handle, ModuleTimerCallback callback) {
    FLoadModule* module = moduleFor(handle);
    // The reference is the timer's address, used as an opaque value. Later calls look it up among
    // the module's own timers before using it.
    return module != nullptr ? reinterpret_cast<ModuleTimer>(module->createTimer(callback)) : nullptr;
}

// A timer service: the module's timer, or the failure with -13 recorded for the service named in
// action.
template <class Action>
int32_t onTimer(ModuleHandle handle, ModuleTimer reference, const char* action, Action act) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    FTimer* timer = module->timerForReference(reference);
    if (timer == nullptr) {
        // For a stop on module "x" the text reads "Invalid timer : stop timer in x".
        module->setError(MODULE_ERR_INVALID_TIMER, "%s : %s timer in %s", "Invalid timer", action,
                         module->name()->cString());
        return MODULE_ERR_INVALID_TIMER;
    }
    // Reached only with a valid module and one of its own timers, so the actions passed in need no
    // checks.
    act(module, timer);
    return 0;
}

int32_t startTimer(ModuleHandle handle, ModuleTimer reference, uint32_t seconds, void* userData) {
    // Tested before the timer is touched, so a refused call leaves a running timer with its delay
    // and user data.
    if (seconds == 0) {
        FLoadModule* module = moduleFor(handle);
        if (module == nullptr) {
            return MODULE_ERR_INVALID_HANDLE;
        }
        module->setError(-12, "%s : %d in %s", "Invalid timer delay", 0, module->name()->cString());
        return MODULE_ERR_INVALID_TIMER;
    }
    return onTimer(handle, reference, "start", [&](FLoadModule*, FTimer* timer) {
        // Stopping first makes this a restart: a timer set to 10 seconds and started again with 5
        // after 3 seconds has the full 5 ahead of it. The user data is stored before start(), so
        // that the callback cannot meet the previous pointer.
        timer->stop();
        timer->setDelay(seconds);
        static_cast<FMutableDictionary*>(timer->userInfo())
            ->setObjectForKey(FVoid::voidWithPointer(userData), text("userdata"));
        timer->start();
    });
}

int32_t stopTimer(ModuleHandle handle, ModuleTimer reference) {
    return onTimer(handle, reference, "stop", [](FLoadModule*, FTimer* timer) { timer->stop(); });
}

int32_t destroyTimer(ModuleHandle handle, ModuleTimer reference) {
    // Once removed, the timer is no longer found by its reference, so destroying it twice gives
    // the invalid timer error the second time.
    return onTimer(handle, reference, "destroy",
                   [](FLoadModule* module, FTimer* timer) { module->removeTimer(timer); });
}

int32_t invalidDescriptor(FLoadModule* module, int32_t fd, const char* action) {
    module->setError(MODULE_ERR_INVALID_FD, "%s : %s fd %d in %s", "Invalid file descriptor", action, fd,
                     module->name()->cString());
    return MODULE_ERR_INVALID_FD;
}

int32_t addFd(ModuleHandle handle, int32_t fd, bool forWrite, ModuleFdCallback callback, void* userData) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    // The module keeps the watcher; here a refusal only becomes an error that names the direction
    // asked for.
    if (!module->watchDescriptor(fd, forWrite, callback, userData)) {
        return invalidDescriptor(module, fd, forWrite ? "add_fd_for_write" : "add_fd_for_read");
    }
    return 0;
}

int32_t addFdForRead(ModuleHandle handle, int32_t fd, ModuleFdCallback callback, void* userData) {
    return addFd(handle, fd, false, callback, userData);
}

int32_t addFdForWrite(ModuleHandle handle, int32_t fd, ModuleFdCallback callback, void* userData) {
    return addFd(handle, fd, true, callback, userData);
}

int32_t removeFd(ModuleHandle handle, int32_t fd) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    // Takes no direction: a descriptor watched for both reading and writing is dropped as a whole.
    if (!module->unwatchDescriptor(fd)) {
        return invalidDescriptor(module, fd, "remove");
    }
    return 0;
}

// The marker is the notification name; action tells which service refused it.
int32_t invalidMarker(FLoadModule* module, const char* action) {
    module->setError(MODULE_ERR_INVALID_MARKER, "%s : %s in %s", "Invalid marker", action,
                     module->name()->cString());
    return MODULE_ERR_INVALID_MARKER;
}

int32_t addNotificationObserver(ModuleHandle handle, const char* name, ModuleNotificationCallback callback) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    // The null test has to come first, as the second one reads the first character.
    if (name == nullptr || *name == '\0') {
        return invalidMarker(module, "add notification observer");
    }
    module->addObserver(name, callback);
    return 0;
}

int32_t removeNotificationObserver(ModuleHandle handle, const char* name) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    FMutableDictionary* observer = module->observerForName(name);
    // Covers a name that was never registered as well as one already removed.
    if (observer == nullptr) {
        return invalidMarker(module, "remove notification observer");
    }
    module->removeObserver(observer);
    return 0;
}

int32_t postNotification(ModuleHandle handle, const char* name, void* userData) {
    FLoadModule* module = moduleFor(handle);
    if (module == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    if (name == nullptr || *name == '\0') {
        return invalidMarker(module, "post notification");
    }
    FMutableDictionary* info = FMutableDictionary::dictionary();
    // Only the pointer is stored. As delivery goes through the queue, what it points to must
    // outlive this call.
    info->setObjectForKey(FVoid::voidWithPointer(userData), text("userdata"));
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(text(name), module, info));
    return 0;
}

int32_t requestStop(ModuleHandle handle) {
    // The handle only decides whether the request is accepted; the stop concerns the event loop,
    // not this module.
    if (moduleFor(handle) == nullptr) {
        return MODULE_ERR_INVALID_HANDLE;
    }
    requestEventLoopStop();
    return 0;
}

const char* const* getStatus(ModuleHandle handle) {
    // One list serves all modules, so the next successful call replaces the texts behind pointers
    // returned earlier. The calls that return null leave it as it was.
    static TextList status;
    if (moduleFor(handle) == nullptr || gApplication == nullptr) {
        return nullptr;
    }
    FDictionary* info = gApplication->statusInfo();
    FArray* keys = info != nullptr ? info->allKeys() : nullptr;
    if (keys == nullptr || keys->count() == 0) {
        return nullptr;
    }
    status.texts.clear();
    for (std::uint32_t i = 0; i < keys->count(); ++i) {
        auto* key = static_cast<FString*>(keys->objectAtIndex(i));
        FObject* value = info->objectForKey(key);
        // Keys and values alternate: two status entries give four texts and, with the closing
        // null, five pointers.
        status.texts.emplace_back(key->bytes(), key->length());
        FString* valueText = value != nullptr ? value->description() : nullptr;
        // A missing value becomes an empty text, because leaving it out would shift every later
        // key and value by one.
        status.texts.emplace_back(valueText != nullptr ? std::string(valueText->bytes(), valueText->length())
                                                       : "");
    }
    status.build();
    return status.pointers.data();
}

} // namespace

// The entries are matched to the fields by position. Neighbours such as addFdForRead and
// addFdForWrite have the same type, so swapping them would still compile.
ModuleServices moduleServices() {
    return ModuleServices{setLogCallback,
                          clearLogCallback,
                          reportState,
                          lastError,
                          getConfigValue,
                          getArguments,
                          createTimer,
                          startTimer,
                          stopTimer,
                          destroyTimer,
                          addFdForRead,
                          addFdForWrite,
                          removeFd,
                          addNotificationObserver,
                          removeNotificationObserver,
                          postNotification,
                          requestStop,
                          getStatus};
}

const char* const* moduleArguments(int* count) {
    static TextList arguments;
    // Empty means not built yet: after build() there is at least the closing null, even without
    // arguments. Later calls return the same pointers.
    if (arguments.pointers.empty()) {
        FArray* list = processArguments();
        for (std::uint32_t i = 0; list != nullptr && i < list->count(); ++i) {
            auto* argument = static_cast<FString*>(list->objectAtIndex(i));
            arguments.texts.emplace_back(argument->bytes(), argument->length());
        }
        arguments.build();
    }
    *count = static_cast<int>(arguments.texts.size());
    // The count leaves out the closing null: three arguments give a count of 3 and four pointers.
    return arguments.pointers.data();
}

void dropLogSinkOf(ModuleHandle handle) {
    // Only the owner's sink is dropped. If module a installed one and module b replaced it, a call
    // for a leaves b's in place.
    if (handle != nullptr && handle == gLogSinkOwner) {
        gLogCallback = nullptr;
        gLogSinkOwner = nullptr;
    }
}

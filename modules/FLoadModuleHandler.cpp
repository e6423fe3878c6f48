/*
 * Takes loadable modules from loading through start to shutdown and holds them in one list.
 * start() loads and starts the configured ones; stopAll() arms a time limit and begins passes of
 * stop(), repeated as status reports arrive, until the list is empty. Reports and time-outs come
 * in through perform() and performNotification(), so a reported state takes effect only when its
 * notification is delivered. The module services look modules up in the same list through
 * gModuleHandler, so a module outside it has no valid handle.
 */
#include "modules/FLoadModuleHandler.h"

#include "app/FApplication.h"
#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FTimer.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"
#include "modules/FLoadModule.h"

#include <cstdarg>

FLoadModuleHandler* gModuleHandler = nullptr;

namespace {

// performNotification() has a branch for each of these names; a name added in one place only would
// never arrive or be ignored.
const char* const kObservedNames[] = {"SelfReportStatusNotification", "ModuleStartTimeout",
                                      "ModuleStopTimeout", "LoadableModulesStopped"};

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The results go to printf-style %s, which must not get a null pointer.
const char* cText(FString* value) {
    return value != nullptr ? value->cString() : "<null>";
}

} // namespace

FLoadModuleHandler::FLoadModuleHandler() : _modules(new FMutableArray()) {
    gModuleHandler = this;
    for (const char* name : kObservedNames) {
        // The selector must stay equal to the text perform() compares with, or notifications would
        // arrive and be dropped.
        FNotificationCenter::defaultCenter()->addObserver(this, text("performNotification"), text(name),
                                                          nullptr);
    }
}

FLoadModuleHandler::~FLoadModuleHandler() {
    // Cleared first, so that service calls made while the modules retire are answered with an
    // invalid handle. The comparison leaves a handler created later in place.
    if (gModuleHandler == this) {
        gModuleHandler = nullptr;
    }
    // Releasing the list does not end a module that something else still holds, so each one is
    // retired explicitly.
    for (std::uint32_t i = 0; i < _modules->count(); ++i) {
        static_cast<FLoadModule*>(_modules->objectAtIndex(i))->retire();
    }
    _lastError.reset();
    _modules.reset();
    FNotificationCenter::defaultCenter()->removeObserver(this);
    if (_stopTimer) {
        _stopTimer->stop();
    }
}

FString* FLoadModuleHandler::className() {
    return checkedClassName("FLoadModuleHandler");
}

FString* FLoadModuleHandler::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithFormat("Modules: %s", cText(_modules->description()));
}

// Retaining matters because the text often comes from a module that is removed right afterwards.
void FLoadModuleHandler::setLastError(FString* text) {
    _lastError = FRef<FString>::retain(text);
}

void FLoadModuleHandler::setLastError(const char* value) {
    setLastError(text(value));
}

bool FLoadModuleHandler::hasModuleNamed(FString* name) {
    return moduleNamed(name) != nullptr;
}

// failureLine covers a failing start only; loadModule() logs a failing load with its own line.
void FLoadModuleHandler::loadAndStartModule(FString* name, const char* failureLine) {
    if (FLoadModule* module = loadModule(name)) {
        startModule(module, failureLine);
    }
}

FLoadModule* FLoadModuleHandler::loadModule(FString* name) {
    if (name == nullptr) {
        return nullptr;
    }
    FRef<FLoadModule> module(new FLoadModule(name));
    // Listed before initialize(), because mod_init may already call services, and these find a
    // module only through the list.
    _modules->addObject(module.get());
    if (module->initialize() != 0) {
        setLastError(module->errorText());
        logAssertion("(ASSERTION FAILED)FLoadModuleHandler::start: modInit failed (%s). Module removed.\n",
                     cText(_lastError.get()));
        removeModule(module.get());
        return nullptr;
    }
    return module.get();
}

void FLoadModuleHandler::start() {
    if (gSysLog != nullptr) {
        gSysLog->log("Starting all modules\n");
    }
    auto* list = gSettings != nullptr ? dynamic_cast<FString*>(gSettings->objectForCStringKey("loadModules"))
                                      : nullptr;
    // Without a text in this setting nothing is started and LoadableModulesStarted is not posted.
    if (list == nullptr) {
        return;
    }
    FArray* names = FStringTokenizer::tokenizerWithString(list, text(";"))->tokens();
    // Every library is loaded before this function calls the first mod_start. With "a;b;c" and a
    // failing b, loadModule() removes b itself, so the result needs no check and a and c go on.
    for (std::uint32_t i = 0; i < names->count(); ++i) {
        loadModule(static_cast<FString*>(names->objectAtIndex(i)));
    }
    for (std::uint32_t i = 0; i < _modules->count();) {
        // A module that failed is removed, and the next one takes its place.
        if (startModule(
                static_cast<FLoadModule*>(_modules->objectAtIndex(i)),
                "(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (%s). Module removed.\n") ==
            0) {
            ++i;
        }
    }
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(text("LoadableModulesStarted"), this, nullptr));
}

int FLoadModuleHandler::startModule(FLoadModule* module, const char* logLine) {
    int result = module->start();
    if (result != 0) {
        // Saved before shutdown(), which may record an error of its own.
        setLastError(module->errorText());
        logAssertion(logLine, cText(_lastError.get()));
        module->shutdown();
        removeModule(module);
    }
    return result;
}

void FLoadModuleHandler::stopAll() {
    // A second call must not replace the timer, which would extend the 15 seconds.
    if (_stopping) {
        return;
    }
    if (gSysLog != nullptr) {
        gSysLog->log("Stopping all loaded modules\n");
    }
    _stopTimer = FRef<FTimer>(new FTimer(this, kStopLimitSeconds));
    _stopTimer->start();
    // Set before the first pass, because performNotification() runs further passes only while this
    // is true.
    _stopping = true;
    stop();
}

// Takes one step per module and moves the index only past those that stay, since a removal shifts
// the rest down. With a started, a stopped and a stop pending module, the first accepts stop() and
// stays, so i becomes 1; the second is shut down and removed; the third, now at index 1, stays.
// Two are left, so nothing is posted and a later report brings the next pass.
void FLoadModuleHandler::stop() {
    for (std::uint32_t i = 0; i < _modules->count();) {
        auto* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        bool stays = false;
        switch (module->state()) {
        case FLoadModule::STATE_NULL:
        // Neither state gets a hook call here; the module is retired and removed directly.
        case FLoadModule::STATE_START_PENDING:
            break;
        case FLoadModule::STATE_INITIALIZED:
        case FLoadModule::STATE_STOPPED:
            if (module->shutdown() != 0) {
                setLastError(module->errorText());
                logAssertion(
                    "(ASSERTION FAILED)FLoadModuleHandler::stop: modShutdown failed (%s). Module removed.\n",
                    cText(_lastError.get()));
            }
            break;
        case FLoadModule::STATE_STOP_PENDING:
            // Already stopping, so mod_stop is not called again and the pass waits for the report.
            stays = true;
            break;
        case FLoadModule::STATE_STARTED:
            // Zero keeps the module listed, as mod_shutdown has to wait for its stopped report.
            // After a failed stop it is shut down and removed in this same pass.
            stays = module->stop() == 0;
            if (!stays) {
                setLastError(module->errorText());
                logAssertion(
                    "(ASSERTION FAILED)FLoadModuleHandler::stop: modStop failed (%s). Module removed.\n",
                    cText(_lastError.get()));
                module->shutdown();
            }
            break;
        case FLoadModule::STATE_PENDING:
            logAssertion("(ASSERTION FAILED)FLoadModuleHandler::stop: unexpected modState MODULE_PENDING\n");
            break;
        default:
            logAssertion("(ASSERTION FAILED)FLoadModuleHandler::stop: unexpected modState %d\n",
                         module->state());
            break;
        }
        if (stays) {
            ++i;
        } else {
            removeModule(module);
        }
    }
    // With no modules at all the first pass gets here, so stopping need not wait for the timer.
    if (_modules->count() == 0) {
        FNotificationQueue::defaultQueue()->enqueueNotification(
            FNotification::notificationWithName(text("LoadableModulesStopped"), this, nullptr));
    }
}

void FLoadModuleHandler::removeModule(FLoadModule* module) {
    for (std::uint32_t i = 0; i < _modules->count(); ++i) {
        // Compares addresses, not isEqual(), which also accepts an equal name and could pick
        // another module. A module not in the list is left untouched, without retire().
        if (_modules->objectAtIndex(i) == module) {
            module->retire();
            // A notification being delivered may still name the module: it ends with this event.
            module->retain();
            module->autorelease();
            _modules->removeObjectAtIndex(i);
            return;
        }
    }
}

FLoadModule* FLoadModuleHandler::moduleForHandle(ModuleHandle handle) const {
    // Null is refused up front, because only a loaded module is sure to have a non-zero handle.
    if (handle == nullptr) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < _modules->count(); ++i) {
        auto* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->handle() == handle) {
            return module;
        }
    }
    return nullptr;
}

FLoadModule* FLoadModuleHandler::moduleNamed(FString* name) const {
    for (std::uint32_t i = 0; i < _modules->count(); ++i) {
        auto* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->name() != nullptr && module->name()->isEqualToString(name)) {
            return module;
        }
    }
    return nullptr;
}

void FLoadModuleHandler::processEvent(FEvent* event) {
    if (!isValid() || event == nullptr || event->type() != TIMER_EVENT) {
        return;
    }
    // The stop limit passed: the program ends without the modules that did not report.
    if (_stopTimer) {
        _stopTimer->stop();
    }
    // The remaining modules stay in the list; the destructor retires them.
    gModulesStopped = 1;
}

void FLoadModuleHandler::perform(FString* selector, FObject* argument) {
    if (!isValid()) {
        return;
    }
    if (selector != nullptr && selector->isEqualToCString("performNotification")) {
        performNotification(dynamic_cast<FNotification*>(argument));
    }
}

void FLoadModuleHandler::performNotification(FNotification* notification) {
    if (notification == nullptr) {
        return;
    }
    FString* name = notification->name();
    auto* info = dynamic_cast<FDictionary*>(notification->userInfo());
    auto* module =
        info != nullptr ? dynamic_cast<FLoadModule*>(info->objectForCStringKey("LoadableModule")) : nullptr;
    if (name->isEqualToCString("SelfReportStatusNotification")) {
        auto* state =
            dynamic_cast<FNumber*>(info != nullptr ? info->objectForCStringKey("ModuleState") : nullptr);
        // A report can be delivered after its module was removed; isRetired() then drops the
        // state.
        if (module != nullptr && state != nullptr && !module->isRetired()) {
            module->setState(state->intValue());
        }
        // Follows setState(), so that the pass sees the new state: a module that just reported
        // STATE_STOPPED is shut down and removed now.
        if (_stopping) {
            stop();
        }
    } else if (name->isEqualToCString("ModuleStartTimeout")) {
        moduleTimedOut(module, "(ASSERTION FAILED) FLoadModuleHandler::moduleStartTimeout %s\n");
    } else if (name->isEqualToCString("ModuleStopTimeout")) {
        moduleTimedOut(module, "(ASSERTION FAILED) FLoadModuleHandler::moduleStopTimeout %s\n");
    } else if (name->isEqualToCString("LoadableModulesStopped")) {
        gModulesStopped = 1;
    }
}

// Records and logs only. The module keeps its place and state; while stopping, a later report or
// the stop limit settles it.
void FLoadModuleHandler::moduleTimedOut(FLoadModule* module, const char* line) {
    if (module == nullptr) {
        return;
    }
    setLastError(module->errorText());
    if (gLog != nullptr) {
        gLog->logAtLevel(1, line, cText(_lastError.get()));
    }
}

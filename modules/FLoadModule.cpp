/*
 * Runs one loadable module: opens its library, binds its hooks, takes it through initialize,
 * start, stop and shutdown, and keeps the timers, observers and watched descriptors it registers.
 * Events arrive through processEvent and notifications through perform; both lead to a check
 * method that finds the registration and calls the module's callback. start and stop only enter a
 * pending state, which setState settles, while a timer reports a module that takes too long.
 * Failures go through setError, which also informs gModuleHandler. Module code can be called only
 * while its library is loaded, so freeLibrary drops the registrations before closing it.
 */
#include "modules/FLoadModule.h"

#include "foundation/FLog.h"
#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FTimer.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "foundation/FVoid.h"
#include "io/FWatchedFileHandle.h"
#include "modules/FLoadModuleHandler.h"
#include "modules/ModuleServices.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Handles are counted rather than taken from the loader, which answers the same value for a
// library loaded twice.
std::uintptr_t gLastHandle = 0;

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The index of exactly this object (not of an equal one), or -1.
std::int32_t identityIndex(FArray* array, const void* object) {
    // Only addresses are compared, so a reference handed in by a module can be looked up without
    // being dereferenced.
    for (std::uint32_t i = 0; i < array->count(); ++i) {
        if (array->objectAtIndex(i) == object) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

// Wraps a raw pointer as an object, since the dictionaries hold only objects; pointerIn unwraps it
// again.
FObject* voidOf(const void* pointer) {
    return FVoid::voidWithPointer(pointer);
}

// Null means that the key is missing, that its value is not an FVoid, or that the stored pointer
// is itself null; callers cannot tell these apart.
void* pointerIn(FDictionary* dictionary, const char* key) {
    auto* value = dynamic_cast<FVoid*>(dictionary->objectForCStringKey(key));
    return value != nullptr ? value->pointer() : nullptr;
}

} // namespace

FLoadModule::FLoadModule(FString* name)
    : _name(FRef<FString>::retain(name)), _timers(new FMutableArray()), _observers(new FMutableArray()),
      _watchers(new FMutableArray()) {}

FLoadModule::~FLoadModule() {
    freeLibrary();
}

FString* FLoadModule::className() {
    return checkedClassName("FLoadModule");
}

FString* FLoadModule::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithFormat("Module %s, state %d (%s)", _name ? _name->cString() : "<null>",
                                     _modState, stateName(_modState));
}

bool FLoadModule::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    if (other == this) {
        return true;
    }
    auto* module = dynamic_cast<FLoadModule*>(other);
    if (module == nullptr) {
        return false;
    }
    // A handle of 0 means never loaded, so two such modules must not match by it; the names decide
    // for them.
    if (_handle != 0 && module->_handle == _handle) {
        return true;
    }
    return _name && _name->isEqualToString(module->_name.get());
}

const char* FLoadModule::stateName(int state) {
    switch (state) {
    case STATE_NULL:
        return "NULL";
    case STATE_INITIALIZED:
        return "INITIALIZED";
    case STATE_STOPPED:
        return "STOPPED";
    case STATE_STOP_PENDING:
        return "STOP_PENDING";
    case STATE_STARTED:
        return "STARTED";
    case STATE_START_PENDING:
        return "START_PENDING";
    case STATE_PENDING:
        return "PENDING";
    default:
        return "UNKNOWN";
    }
}

ModuleHandle FLoadModule::handle() const {
    return isLoaded() ? reinterpret_cast<ModuleHandle>(_handle) : nullptr;
}

// Formats the message, puts the code in front and keeps the result as the last error: code -3
// gives a text that begins with "(-3)". The buffer cuts the message to 499 characters, which
// bounds long module names and hook texts.
void FLoadModule::setError(int code, const char* format, ...) {
    char message[500];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    _errorCode = code;
    _errorText = FRef<FString>::retain(FString::stringWithFormat("(%d)%s", code, message));
    // The handler may not exist, in which case the error stays with the module alone.
    if (gModuleHandler != nullptr) {
        gModuleHandler->setLastError(_errorText.get());
    }
}

// Calls into the module, so it has to run before freeLibrary, which clears _modLastError. The
// fixed text covers both a hook that is not bound and one that answers null.
const char* FLoadModule::hookErrorText() const {
    const char* hookText = _modLastError != nullptr ? _modLastError() : nullptr;
    return hookText != nullptr ? hookText : "no error msg from module";
}

void* FLoadModule::resolveHook(const char* hookName) {
    if (_library == nullptr || hookName == nullptr) {
        setError(-2, "Module Handle and/or hook name NULL !");
        return nullptr;
    }
    void* hook = platform::findLibrarySymbol(_library, hookName);
    if (hook == nullptr) {
        setError(-2, "%s : %s in %s (%d)", "Hook not found within Loadable Module", hookName,
                 _name->cString(), platform::lastLibraryErrorCode());
    }
    return hook;
}

// Answers 0 on success, -1 when there is no name or the library does not open, -2 when a hook is
// missing and -3 when mod_init fails. In the last two cases the library is closed again.
int FLoadModule::initialize() {
    if (!_name) {
        setError(-1, "Module Name is NULL !");
        return -1;
    }
    _library = platform::openLibrary(_name->cString());
    if (_library == nullptr) {
        setError(-1, "%s : %s (%d)", "Loadable Module could not be opened", _name->cString(),
                 platform::lastLibraryErrorCode());
        return -1;
    }
    // Incremented before use, so the first module gets 1 and 0 stays free to mean no handle.
    _handle = ++gLastHandle;
    // Each hook is looked up only if the one before was found. The recorded error therefore names
    // the first missing hook, and testing the last pointer alone is enough to know that all five
    // are there.
    _modInit = reinterpret_cast<ModuleInitHook>(resolveHook("mod_init"));
    _modStart = _modInit != nullptr ? reinterpret_cast<ModuleStartHook>(resolveHook("mod_start")) : nullptr;
    _modStop = _modStart != nullptr ? reinterpret_cast<ModuleStopHook>(resolveHook("mod_stop")) : nullptr;
    _modShutdown =
        _modStop != nullptr ? reinterpret_cast<ModuleShutdownHook>(resolveHook("mod_shutdown")) : nullptr;
    _modLastError = _modShutdown != nullptr
                        ? reinterpret_cast<ModuleLastErrorHook>(resolveHook("mod_last_error"))
                        : nullptr;
    if (_modLastError == nullptr) {
        freeLibrary();
        return -2;
    }
    // The module receives its handle and the service table here, so it may already register timers
    // or observers during mod_init; if the hook then fails, freeLibrary removes them.
    if (_modInit(handle(), moduleServices()) != 0) {
        // The error text is fetched from the module before its library is closed on the next line.
        setError(-3, "%s : mod_init in %s (%s)", "Error on calling hook", _name->cString(), hookErrorText());
        freeLibrary();
        return -3;
    }
    _modState = STATE_INITIALIZED;
    return 0;
}

int FLoadModule::start() {
    return callPendingHook(_modStart, STATE_START_PENDING, "mod_start");
}

int FLoadModule::stop() {
    return callPendingHook(_modStop, STATE_STOP_PENDING, "mod_stop");
}

// Shared by start and stop. The hook answers 0 when it accepts the request and writes the number
// of seconds it may need; the state then becomes pendingState until setState reports the outcome.
// On a failure the former state and any running timer are left untouched.
int FLoadModule::callPendingHook(ModuleStartHook hook, State pendingState, const char* hookName) {
    if (hook == nullptr) {
        setError(-2, "Module Handle and/or hook name NULL !");
        return -2;
    }
    // Starts at 0, so a hook that writes nothing gets no time limit.
    std::int32_t seconds = 0;
    if (hook(&seconds) != 0) {
        setError(-3, "%s : %s in %s (%s)", "Error on calling hook", hookName, _name->cString(),
                 hookErrorText());
        return -3;
    }
    _modState = pendingState;
    // A stop requested while a start is still pending replaces the old limit, so at most one
    // pending timer exists.
    stopPendingTimer();
    if (seconds > 0) {
        _pendingTimer = FRef<FTimer>(new FTimer(this, seconds));
        _pendingTimer->start();
    }
    return 0;
}

// On success the library stays loaded and the destructor closes it later; on failure it is closed
// at once, after the hook's error text has been read. A further call after a failure finds no hook
// and answers -2.
int FLoadModule::shutdown() {
    stopPendingTimer();
    if (_modShutdown == nullptr) {
        setError(-2, "Module Handle and/or hook name NULL !");
        return -2;
    }
    if (_modShutdown() == 0) {
        _modState = STATE_NULL;
        return 0;
    }
    setError(-3, "%s : mod_shutdown in %s (%s)", "Error on calling hook", _name->cString(), hookErrorText());
    freeLibrary();
    return -3;
}

void FLoadModule::setState(int state) {
    // Values outside the known states are ignored and leave both state and timer as they were.
    if (state < STATE_NULL || state > STATE_PENDING) {
        return;
    }
    // A settled state ends the wait, so its timer must not fire any more. The three pending states
    // let it run on.
    if (state != STATE_STOP_PENDING && state != STATE_START_PENDING && state != STATE_PENDING) {
        stopPendingTimer();
    }
    _modState = state;
}

void FLoadModule::stopPendingTimer() {
    if (_pendingTimer) {
        _pendingTimer->stop();
        _pendingTimer.reset();
    }
}

// Takes the module out of service while its library stays loaded. The flag makes the socket and
// notification checks ignore deliveries that were already under way.
void FLoadModule::retire() {
    dropRegistrations();
    _retired = true;
}

// Nothing of the module may be called once its library is gone: its timers, observers and log
// sink go first.
void FLoadModule::dropRegistrations() {
    stopPendingTimer();
    for (std::uint32_t i = 0; i < _timers->count(); ++i) {
        static_cast<FTimer*>(_timers->objectAtIndex(i))->stop();
    }
    _timers->removeAllObjects();
    // One call removes this module from the centre for all names, so the records can be dropped
    // together afterwards.
    if (_observers->count() > 0) {
        FNotificationCenter::defaultCenter()->removeObserver(this);
        _observers->removeAllObjects();
    }
    for (std::uint32_t i = 0; i < _watchers->count(); ++i) {
        static_cast<FWatchedFileHandle*>(_watchers->objectAtIndex(i))->close();
    }
    _watchers->removeAllObjects();
    dropLogSinkOf(handle());
}

// Can be called again, or without an open library. The hook pointers are cleared because they
// point into code that is gone, and the null checks in callPendingHook, shutdown and hookErrorText
// depend on that.
void FLoadModule::freeLibrary() {
    dropRegistrations();
    if (_library != nullptr) {
        platform::closeLibrary(_library);
    }
    _library = nullptr;
    _modInit = nullptr;
    _modStart = nullptr;
    _modStop = nullptr;
    _modShutdown = nullptr;
    _modLastError = nullptr;
    _modState = STATE_NULL;
}

void FLoadModule::processEvent(FEvent* event) {
    if (!isValid() || event == nullptr) {
        return;
    }
    // A callback may lead to this module being released; the extra reference keeps the object
    // alive until the method returns.
    FRef<FLoadModule> keepAlive = FRef<FLoadModule>::retain(this);
    if (event->type() == SOCKET_NOTIFY) {
        checkModuleSockets(dynamic_cast<FWatchedFileHandle*>(event->userData()));
        return;
    }
    if (event->type() != TIMER_EVENT) {
        logAssertion("(ASSERTION FAILED) FLoadModule::processEvent:Got an unknown event\n");
        return;
    }
    auto* timer = static_cast<FTimer*>(event->userData());
    // The timer object alone tells the two uses apart: the pending timer belongs to this class,
    // any other must be one the module created.
    if (timer != nullptr && timer == _pendingTimer.get()) {
        pendingTimerExpired();
    } else {
        checkModuleTimers(timer);
    }
}

// Turns an expired limit into an error and a queued notification. The state stays pending here;
// acting on the timeout is left to whoever receives the notification.
void FLoadModule::pendingTimerExpired() {
    // Read first, because stopPendingTimer at the end releases the timer.
    auto seconds = static_cast<int>(_pendingTimer->delay());
    if (_modState == STATE_STOP_PENDING) {
        setError(-4, "%s (%d sec): %s", "Timeout for Loadable Module during stop", seconds, _name->cString());
        postTimeout("ModuleStopTimeout");
    } else if (_modState == STATE_START_PENDING) {
        setError(-4, "%s (%d sec): %s", "Timeout for Loadable Module during startup", seconds,
                 _name->cString());
        postTimeout("ModuleStartTimeout");
    } else {
        // STATE_PENDING keeps the timer running in setState but belongs to neither a start nor a
        // stop, so an expiry in that state ends up here.
        logAssertion("(ASSERTION FAILED) FLoadModule::processEvent: unexpected _modState %d\n", _modState);
    }
    stopPendingTimer();
}

void FLoadModule::postTimeout(const char* name) {
    FMutableDictionary* info = FMutableDictionary::dictionary();
    // The module travels in the notification's info, so a receiver can find out which one timed
    // out.
    info->setObjectForKey(this, text("LoadableModule"));
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(text(name), this, info));
}

// Looks up the callback for a timer or socket. The two messages let the log tell a registration
// without any info from one whose info has no callback; each must contain one %s for the
// description.
void* FLoadModule::registeredCallback(FDictionary* info, const char* withoutInfo,
                                      const char* withoutCallback) {
    void* callback = info != nullptr ? pointerIn(info, "callback") : nullptr;
    if (callback == nullptr) {
        logAssertion(info == nullptr ? withoutInfo : withoutCallback, description()->cString());
    }
    return callback;
}

void FLoadModule::checkModuleTimers(FTimer* timer) {
    if (timer != nullptr) {
        // Stopped before the callback runs, so each expiry is delivered once and a restart made
        // within the callback stands.
        timer->stop();
    }
    // A timer that was removed in the meantime is no longer in the list, and its callback must not
    // be called.
    if (timer == nullptr || identityIndex(_timers.get(), timer) < 0) {
        logAssertion("(ASSERTION FAILED)FLoadModule::checkModuleTimers : unknown timer expired in %s\n",
                     description()->cString());
        return;
    }
    auto* info = dynamic_cast<FDictionary*>(timer->userInfo());
    auto callback = reinterpret_cast<ModuleTimerCallback>(registeredCallback(
        info, "(ASSERTION FAILED)FLoadModule::checkModuleTimers : timer as no userData function in %s\n",
        "(ASSERTION FAILED)FLoadModule::checkModuleTimers : timer as no callback function in %s\n"));
    if (callback == nullptr) {
        return;
    }
    // The module gets the timer's own address as its reference, the same value that
    // timerForReference later looks up.
    if (callback(reinterpret_cast<ModuleTimer>(timer), pointerIn(info, "userdata")) != 0) {
        setError(-16, "%s : callback timer in %s (%s)", "Error on calling hook", _name->cString(),
                 hookErrorText());
    }
}

void FLoadModule::checkModuleSockets(FWatchedFileHandle* watcher) {
    // A report that was queued before the module stopped watching is no longer wanted.
    if (watcher == nullptr || watcher->fd() < 0 || _retired || !isLoaded()) {
        return;
    }
    // The descriptor number alone is not enough: it may by now belong to a different watcher, so
    // the report counts only if the registered one is this very object.
    if (watcherForDescriptor(watcher->fd()) != watcher) {
        logAssertion("(ASSERTION FAILED)FLoadModule::checkModuleSockets : unknown socket %s in %s\n",
                     watcher->description()->cString(), description()->cString());
        return;
    }
    auto* info = dynamic_cast<FDictionary*>(watcher->userInfo());
    auto callback = reinterpret_cast<ModuleFdCallback>(registeredCallback(
        info, "(ASSERTION FAILED)FLoadModule::checkModuleSockets : socket as no userData function in %s\n",
        "(ASSERTION FAILED)FLoadModule::checkModuleTimers : socket as no callback function in %s\n"));
    if (callback == nullptr) {
        return;
    }
    if (callback(watcher->fd(), pointerIn(info, "userdata")) != 0) {
        setError(-26, "%s : callback socket in %s (%s)", "Error on calling hook", _name->cString(),
                 hookErrorText());
    }
}

void FLoadModule::perform(FString* selector, FObject* argument) {
    if (!isValid()) {
        return;
    }
    if (selector != nullptr && selector->isEqualToCString("performNotification")) {
        performNotification(dynamic_cast<FNotification*>(argument));
    }
}

void FLoadModule::performNotification(FNotification* notification) {
    checkModuleNotifications(notification);
}

void FLoadModule::checkModuleNotifications(FNotification* notification) {
    // A delivery that began before the module was removed still reaches it.
    if (notification == nullptr || _retired || !isLoaded()) {
        return;
    }
    // Handled before the observers are searched, so this name stops the event loop and does not
    // reach a callback, even if the module registered one for it.
    if (notification->name()->isEqualToCString("ServerShutdown")) {
        requestEventLoopStop();
        return;
    }
    const char* name = notification->name()->cString();
    FMutableDictionary* observer = observerForName(name);
    if (observer == nullptr) {
        logAssertion(
            "(ASSERTION FAILED)FLoadModule::checkModuleNotifications received unhandled notifiaction %s in "
            "module %s\n",
            notification->description()->cString(), description()->cString());
        return;
    }
    // The callback comes from the module's own record, but the user data below comes from the info
    // of the notification, so it is the poster who decides what the callback receives.
    auto callback = reinterpret_cast<ModuleNotificationCallback>(pointerIn(observer, "callback"));
    if (callback == nullptr) {
        logAssertion("(ASSERTION FAILED)FLoadModule::checkModuleNotifications : no callback function in %s\n",
                     description()->cString());
        return;
    }
    auto* userInfo = dynamic_cast<FDictionary*>(notification->userInfo());
    void* userData = userInfo != nullptr ? pointerIn(userInfo, "userdata") : nullptr;
    if (callback(name, userData) != 0) {
        setError(-46, "%s : callback notification in %s (%s)", "Error on calling hook", _name->cString(),
                 hookErrorText());
    }
}

// The timer is made with a delay of 0 and is not started here. _timers holds the reference that
// keeps it alive, so the returned pointer is good only until removeTimer or dropRegistrations
// takes it out.
FTimer* FLoadModule::createTimer(ModuleTimerCallback callback) {
    FRef<FTimer> timer(new FTimer(this, 0));
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(voidOf(reinterpret_cast<const void*>(callback)), text("callback"));
    timer->setUserInfo(info);
    _timers->addObject(timer.get());
    return timer.get();
}

FTimer* FLoadModule::timerForReference(ModuleTimer reference) const {
    std::int32_t index = identityIndex(_timers.get(), reference);
    return index >= 0 ? static_cast<FTimer*>(_timers->objectAtIndex(static_cast<std::uint32_t>(index)))
                      : nullptr;
}

void FLoadModule::removeTimer(FTimer* timer) {
    // A timer that is not in the list, or null, is left alone.
    std::int32_t index = identityIndex(_timers.get(), timer);
    if (index >= 0) {
        timer->stop();
        _timers->removeObjectAtIndex(static_cast<std::uint32_t>(index));
    }
}

FMutableDictionary* FLoadModule::observerForName(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < _observers->count(); ++i) {
        // The cast relies on addObserver being the one place that fills _observers.
        auto* observer = static_cast<FMutableDictionary*>(_observers->objectAtIndex(i));
        auto* marker = static_cast<FString*>(observer->objectForCStringKey("marker"));
        if (marker != nullptr && marker->isEqualToCString(name)) {
            return observer;
        }
    }
    return nullptr;
}

// Keeps one record for each name. A second registration for the same name only swaps the callback,
// so the centre is not asked twice and would not deliver twice.
void FLoadModule::addObserver(const char* name, ModuleNotificationCallback callback) {
    FObject* callbackValue = voidOf(reinterpret_cast<const void*>(callback));
    FMutableDictionary* observer = observerForName(name);
    if (observer != nullptr) {
        observer->setObjectForKey(callbackValue, text("callback"));
        return;
    }
    FString* marker = text(name);
    observer = FMutableDictionary::dictionary();
    observer->setObjectForKey(marker, text("marker"));
    observer->setObjectForKey(callbackValue, text("callback"));
    _observers->addObject(observer);
    FNotificationCenter::defaultCenter()->addObserver(this, text("performNotification"), marker, nullptr);
}

void FLoadModule::removeObserver(FMutableDictionary* observer) {
    std::int32_t index = identityIndex(_observers.get(), observer);
    if (index < 0) {
        return;
    }
    // The marker is borrowed from the record, so the centre is told before the record leaves the
    // list and may be freed.
    auto* marker = static_cast<FString*>(observer->objectForCStringKey("marker"));
    FNotificationCenter::defaultCenter()->removeObserver(this, marker, nullptr);
    _observers->removeObjectAtIndex(static_cast<std::uint32_t>(index));
}

FWatchedFileHandle* FLoadModule::watcherForDescriptor(int fd) const {
    for (std::uint32_t i = 0; i < _watchers->count(); ++i) {
        auto* watcher = static_cast<FWatchedFileHandle*>(_watchers->objectAtIndex(i));
        if (watcher->fd() == fd) {
            return watcher;
        }
    }
    return nullptr;
}

// Each descriptor has one watcher, shared by reading and writing. Watching the same descriptor
// again, even for the other direction, therefore replaces the callback and user data for both.
bool FLoadModule::watchDescriptor(int fd, bool forWrite, ModuleFdCallback callback, void* userData) {
    FRef<FWatchedFileHandle> watcher =
        FRef<FWatchedFileHandle>::retain(fd >= 0 ? watcherForDescriptor(fd) : nullptr);
    if (!watcher) {
        watcher = FRef<FWatchedFileHandle>(new FWatchedFileHandle(fd, this));
    }
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(voidOf(reinterpret_cast<const void*>(callback)), text("callback"));
    info->setObjectForKey(voidOf(userData), text("userdata"));
    watcher->setUserInfo(info);
    int result = forWrite ? watcher->watchForWrite() : watcher->watchForRead();
    // A new watcher that cannot start is not in the list yet and goes away with the local
    // reference.
    if (result != 0) {
        return false;
    }
    // A reused watcher is already listed; adding it twice would leave one entry behind after
    // unwatchDescriptor.
    if (identityIndex(_watchers.get(), watcher.get()) < 0) {
        _watchers->addObject(watcher.get());
    }
    return true;
}

bool FLoadModule::unwatchDescriptor(int fd) {
    FWatchedFileHandle* watcher = fd >= 0 ? watcherForDescriptor(fd) : nullptr;
    if (watcher == nullptr) {
        return false;
    }
    // Without a descriptor the loop drops it at its next wait; the module keeps the descriptor.
    watcher->close();
    // Found by identity and not by descriptor, because the watcher has just been closed and may no
    // longer report its number.
    _watchers->removeObjectAtIndex(static_cast<std::uint32_t>(identityIndex(_watchers.get(), watcher)));
    return true;
}

#include "kolmar/KolmarApplication.h"

#include "app/FConfig.h"
#include "app/FLog.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "io/FileHandle.h"
#include "kolmar/Controller.h"

namespace {

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

void setSetting(const char* key, FObject* value) {
    gSettings->setObjectForKey(value, text(key));
}

// The keys of the configuration file that kolmar reads ("capiLibrary" by main, before the frame).
constexpr const char* kKolmarKeys[] = {"cstaLinkPort", "cstaLinkNumber", "capiLibrary"};

const char* descriptionOf(FObject* object) {
    return object != nullptr ? object->description()->cString() : "<null>";
}

} // namespace

void readKolmarSettings() {
    setSetting("cstaLinkPort", FNumber::numberWithInt(2555));
    setSetting("cstaLinkNumber", text("891"));
    setSetting("linkLogFile", text("Link.log"));
    if (gConfig == nullptr) {
        return;
    }
    if (gConfig->valueForKey("cstaLinkPort") != nullptr) {
        setSetting("cstaLinkPort", FNumber::numberWithInt(gConfig->intValueForKey("cstaLinkPort")));
    }
    if (FString* number = gConfig->valueForKey("cstaLinkNumber")) {
        setSetting("cstaLinkNumber", number);
    }
}

KolmarApplication::KolmarApplication(FEventLoop* eventLoop) : FApplication(eventLoop, true) {
    FNotificationCenter::defaultCenter()->addObserver(this, text("performNotification"),
                                                      text("ServerShutdown"), nullptr);
}

KolmarApplication::~KolmarApplication() {
    FNotificationCenter::defaultCenter()->removeObserver(this);
    cleanup();
}

void KolmarApplication::perform(FString* selector, FObject* argument) {
    if (selector != nullptr && selector->isEqualToCString("performNotification")) {
        handleNotification(dynamic_cast<FNotification*>(argument));
        return;
    }
    FApplication::perform(selector, argument);
}

void KolmarApplication::handleNotification(FNotification* notification) {
    if (notification != nullptr && notification->name()->isEqualToCString("ServerShutdown")) {
        serverShutdown();
    }
}

void KolmarApplication::applicationDidStart() {
    readKolmarSettings();
    // A configuration delivered again (by a module) changes the settings only.
    if (_controller) {
        return;
    }
    FRef<FLog> frameLog(gLog);
    FRef<FSysLog> frameSysLog(gSysLog);
    gLog = new FLog(gSettings, text("linkLogFile"), text("linkLogEnabled"));
    gSysLog = new FSysLog(gSettings);
    gLog->logAtLevel(4, "KolmarApplication started with Config:\n%s\n", gSettings->description()->cString());
    _controller.reset(new Controller());
    if (!_controller->isRegistered()) {
        stopModulesAfterFault();
        return;
    }
    openListener();
}

void KolmarApplication::openListener() {
    _listener.reset(new FileHandle(_controller.get()));
    auto* port = dynamic_cast<FNumber*>(gSettings->objectForCStringKey("cstaLinkPort"));
    int portNumber = port != nullptr ? port->intValue() : 0;
    if (_listener->initWithTCPPort(portNumber) != 0) {
        gLog->log(
            "(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not open socket for port %d : "
            "%s\n",
            portNumber, descriptionOf(_listener->lastErrorText()));
        return;
    }
    if (_listener->acceptConnectionInBackgroundAndNotify() != 0) {
        gLog->log("(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not "
                  "acceptConnectionInBackgroundAndNotify socket %s:%s\n",
                  descriptionOf(_listener.get()), descriptionOf(_listener->lastErrorText()));
    }
}

void KolmarApplication::closeListener() {
    if (_listener) {
        _listener->close();
        _listener.reset();
    }
}

void KolmarApplication::requestShutdown() {
    FNotificationCenter::defaultCenter()->postNotificationName(text("ServerShutdown"), this,
                                                               FMutableDictionary::dictionary());
}

FDictionary* KolmarApplication::statusInfo() {
    bool up = _controller && _controller->linkState() == Controller::Established;
    FMutableDictionary* status = FMutableDictionary::dictionary();
    status->setObjectForKey(text(up ? "LinkUp" : "LinkDown"), text("LinkStatus"));
    return status;
}

void KolmarApplication::serverShutdown() {
    if (_controller) {
        _controller->disconnectisdn();
    }
    closeListener();
    stopModules();
}

void KolmarApplication::cleanup() {
    _listener.reset();
    if (_controller) {
        _controller->teardown();
        _controller.reset();
    }
}

bool KolmarApplication::isProgramKey(FString* key) {
    return FConfig::isKeyAmong(key, kKolmarKeys);
}

#include "kolmar/KolmarApplication.h"

#include "app/FClientGate.h"
#include "app/FConfig.h"
#include "app/FLog.h"
#include "app/FServiceHost.h"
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
constexpr const char* kKolmarKeys[] = {"cstaLinkPort", "cstaLinkAddress", "cstaClientAllow", "cstaLinkNumber",
                                       "capiLibrary"};

int configuredPort() {
    auto* port = dynamic_cast<FNumber*>(gSettings->objectForCStringKey("cstaLinkPort"));
    return port != nullptr ? port->intValue() : 0;
}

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
    for (const char* key : {"cstaLinkAddress", "cstaClientAllow"}) {
        if (FString* value = gConfig->valueForKey(key)) {
            setSetting(key, value);
        }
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
    // The defaults would dial 891 and open the port on every interface, whatever the file says.
    if (configurationFileUnreadable()) {
        gSysLog->log("(ERR0065)Kolmar: without its configuration file kolmar does not run on the defaults. "
                     "Exiting.\n");
        stopModulesAfterFault();
        return;
    }
    // A list that does not parse must not leave the port open to everyone.
    FClientGate* gate = FClientGate::cstaPortGate("Kolmar", configuredPort());
    if (gate == nullptr) {
        stopModulesAfterFault();
        return;
    }
    _controller.reset(new Controller());
    _controller->setClientGate(gate);
    if (!_controller->isRegistered()) {
        gSysLog->log("(ERR0064)Kolmar: Can't register CAPI (the Error: line before says why). Exiting.\n");
        stopModulesAfterFault();
        return;
    }
    openListener();
}

void KolmarApplication::openListener() {
    _listener.reset(new FileHandle(_controller.get()));
    int portNumber = configuredPort();
    if (_listener->initWithTCPPort(portNumber, cstaLinkAddress()) != 0) {
        gLog->log(
            "(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not open socket for port %d : "
            "%s\n",
            portNumber, descriptionOf(_listener->lastErrorText()));
        // Kolmar runs on without a listener: the operator must hear of it where they look.
        gSysLog->log("(ERR0025)Kolmar: could not get TCP port %d%s: %s; running without a listener until "
                     "restarted\n",
                     portNumber, cstaLinkAddressSuffix()->cString(),
                     descriptionOf(_listener->lastErrorText()));
        return;
    }
    if (_listener->acceptConnectionInBackgroundAndNotify() != 0) {
        gLog->log("(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not "
                  "acceptConnectionInBackgroundAndNotify socket %s:%s\n",
                  descriptionOf(_listener.get()), descriptionOf(_listener->lastErrorText()));
        return;
    }
    reportServiceReady();
}

void KolmarApplication::closeListener() {
    if (_listener) {
        _listener->close();
        _listener.reset();
    }
}

void KolmarApplication::requestShutdown() {
    reportServiceStopping();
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
        _controller->clientGate()->summarise(true);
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

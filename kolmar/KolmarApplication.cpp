/*
 * Brings up kolmar's TCP link and its CAPI controller, joins them and takes both down again. The
 * start runs in a strict order: logs, settings, gate, CAPI registration, joining, listening; a
 * failed step stops the modules. The TCP link's reports then reach the controller through this
 * object, and the controller's requests about the client go back the same way. Settings pass
 * through the global gSettings, defaults first and the configuration file's values over them. The
 * ServerShutdown notification clears the call and stops the modules, while cleanup releases the
 * links.
 */
#include "kolmar/KolmarApplication.h"

#include "app/FConfig.h"
#include "app/FServiceHost.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "kolmar/KolmarCapi.h"
#include "relay/FClientGate.h"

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

// A dialling number: digits only, at least one.
bool isDiallingNumber(FString* number) {
    // The loop below accepts an empty number, so it is turned away here.
    if (number->length() == 0) {
        return false;
    }
    for (std::uint32_t i = 0; i < number->length(); ++i) {
        if (number->bytes()[i] < '0' || number->bytes()[i] > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

// Writing the defaults first means that a key gone from a configuration delivered again falls back
// to its default, not to the earlier value. A refused cstaLinkNumber leaves "891" in gSettings;
// the recorded problem is what stops the start.
void readKolmarSettings(ConfigurationProblems& problems) {
    setSetting("cstaLinkPort", FNumber::numberWithInt(2555));
    setSetting("cstaLinkNumber", text("891"));
    setSetting("linkLogFile", text("Link.log"));
    if (gConfig == nullptr) {
        return;
    }
    readNumberSetting(problems, "cstaLinkPort", kPortRule, Fallback::none);
    if (FString* number = gConfig->valueForKey("cstaLinkNumber")) {
        if (isDiallingNumber(number)) {
            setSetting("cstaLinkNumber", number);
        } else {
            // Dialling the bytes as written would call a wrong number or none.
            problems.refusal("(ERR0090)Invalid value for key cstaLinkNumber: \"%s\" is not a dialling number "
                             "(the key takes the digits 0 to 9); the program cannot start without a valid "
                             "one\n",
                             number->cString());
        }
    }
    readBindAddressSetting(problems, "cstaLinkAddress");
    readClientAllowSetting(problems, "Kolmar");
}

KolmarApplication::KolmarApplication(FEventLoop* eventLoop) : FApplication(eventLoop, true) {
    FNotificationCenter::defaultCenter()->addObserver(this, text("performNotification"),
                                                      text("ServerShutdown"), nullptr);
}

KolmarApplication::~KolmarApplication() {
    // Unsubscribing comes before cleanup, so that no ServerShutdown is delivered to an object
    // whose links are already released.
    FNotificationCenter::defaultCenter()->removeObserver(this);
    cleanup();
}

void KolmarApplication::perform(FString* selector, FObject* argument) {
    if (selector != nullptr && selector->isEqualToCString("performNotification")) {
        // An argument of another type becomes null in the cast, and handleNotification ignores
        // null.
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
    // A configuration delivered again (by a module) changes the settings only.
    if (_controller || _logsCreated) {
        readProgramSettings(configurationProblems());
        reportConfigurationProblems();
        return;
    }
    _logsCreated = true;
    // The logs first, so that every problem of the file reaches Sys.log too.
    setSetting("linkLogFile", text("Link.log"));
    // The local references hold the frame's logs until this method returns, by whichever exit,
    // while the globals already point to the new ones.
    FRef<FLog> frameLog(gLog);
    FRef<FSysLog> frameSysLog(gSysLog);
    gLog = new FLog(gSettings, text("linkLogFile"), text("linkLogEnabled"));
    gSysLog = new FSysLog(gSettings);
    readProgramSettings(configurationProblems());
    gLog->logAtLevel(4, "KolmarApplication started with Config:\n%s\n",
                     printableText(gSettings->description()->cString(), true).c_str());
    if (!reportConfigurationProblems()) {
        stopModulesAfterFault();
        return;
    }
    // The defaults would dial 891 and open the port on every interface, whatever the file says.
    if (configurationFileUnreadable()) {
        gSysLog->log("(ERR0065)Kolmar: without its configuration file kolmar does not run on the defaults. "
                     "Exiting.\n");
        stopModulesAfterFault();
        return;
    }
    // A list that does not parse must not leave the port open to everyone.
    _tcpLink.reset(new KolmarTCPLink(this));
    if (!_tcpLink->openGate()) {
        stopModulesAfterFault();
        return;
    }
    // The controller must exist before the port is opened: openLinks and clientClosed use it
    // without a null test. It comes after the gate, so that a client list that does not parse ends
    // the start before CAPI is registered.
    _controller.reset(new Controller(this));
    if (!_controller->isRegistered()) {
        gSysLog->log("(ERR0064)Kolmar: Can't register CAPI (the Error: line before says why). Exiting.\n");
        stopModulesAfterFault();
        return;
    }
    _tcpLink->setNext(_controller.get());
    _controller->setNext(_tcpLink.get());
    // Listening comes last, when both directions are joined and a first client can be served at
    // once. The link logs the reason for a failure itself.
    if (!_tcpLink->listen()) {
        stopModulesAfterFault();
    }
}

void KolmarApplication::openLinks() {
    _controller->open();
}

void KolmarApplication::clientClosed() {
    _controller->flush();
}

// Without a controller nothing can be draining, so a new client is not held up.
bool KolmarApplication::lastClientDraining() {
    return _controller && _controller->isDraining();
}

// The TCP link closes the client without reporting clientClosed, so the controller's own request
// does not come back to it as a flush.
void KolmarApplication::closeClient() {
    if (_tcpLink) {
        _tcpLink->closeClient();
    }
}

bool KolmarApplication::hasClient() {
    return _tcpLink && _tcpLink->hasClient();
}

void KolmarApplication::passUnreadMessages() {
    if (_tcpLink) {
        _tcpLink->passUnreadMessages();
    }
}

FDictionary* KolmarApplication::statusInfo() {
    // The call state decides here, not isB3Up: dialing and clearing both count as LinkDown, as
    // does a controller not made yet.
    bool up = _controller && _controller->linkState() == Controller::Established;
    FMutableDictionary* status = FMutableDictionary::dictionary();
    status->setObjectForKey(text(up ? "LinkUp" : "LinkDown"), text("LinkStatus"));
    return status;
}

// The call is cleared while both links still exist; they are released later, in cleanup.
void KolmarApplication::serverShutdown() {
    gSysLog->logEvent("Server shutdown\n");
    if (_controller) {
        _controller->disconnectisdn();
    }
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    stopModules();
}

// Also run by the destructor. A second run finds both references null and does nothing.
void KolmarApplication::cleanup() {
    // The listening socket holds the TCP side as its processor.
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    if (_controller) {
        _controller->teardown();
        _controller.reset();
    }
    _tcpLink.reset();
}

ServiceStatusText KolmarApplication::serviceStatus() {
    static const char* const kStateNames[] = {"idle", "dialing", "established", "clearing"};
    if (!_controller) {
        return FApplication::serviceStatus();
    }
    Controller::LinkState state = _controller->linkState();
    // The state indexes kStateNames, so the names must keep the order of Controller::LinkState,
    // and a state added there needs a name here. A value outside the range shows as "unknown".
    // With no call and no client the text reads "call idle, B3 down, client none".
    FString* stateText = FString::stringWithFormat(
        "call %s, B3 %s, client %s",
        state >= 0 && state <= Controller::Clearing ? kStateNames[state] : "unknown",
        _controller->isB3Up() ? "up" : "down", _tcpLink ? _tcpLink->clientName() : "none");
    // Each link counts what it sends: the controller toward the PBX, the TCP link toward the
    // client.
    FString* counters = FString::stringWithFormat(
        "%llu messages to the PBX, %llu from it",
        static_cast<unsigned long long>(_controller->messagesToPbx()),
        static_cast<unsigned long long>(_tcpLink ? _tcpLink->messagesToClient() : 0));
    return {stateText->cString(), counters->cString(), lastFaultText()};
}

std::span<const char* const> KolmarApplication::programKeys() {
    return kKolmarKeys;
}

std::span<const char* const> KolmarApplication::programGuardingKeys() {
    return kCstaGuardingKeys;
}

void KolmarApplication::readProgramSettings(ConfigurationProblems& problems) {
    readKolmarSettings(problems);
}

void KolmarApplication::checkProgramResources(ConfigurationProblems& problems) {
    FString* library = gConfig != nullptr ? gConfig->valueForKey("capiLibrary") : nullptr;
    if (!bindKolmarCapi(library != nullptr ? library->cString() : "")) {
        // capiBindFailure gives the library and the reason of the attempt just made.
        problems.refusal("(ERR0092)Kolmar: cannot load the CAPI library %s\n", capiBindFailure().c_str());
    }
}

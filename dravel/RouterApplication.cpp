#include "dravel/RouterApplication.h"

#include "app/FConfig.h"
#include "dravel/ModuleTest.h"
#include "dravel/V24Link.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FObjectCast.h"
#include "foundation/FString.h"
#include "platform/SerialPort.h"
#include "platform/SystemError.h"
#include "relay/FClientGate.h"

#include <initializer_list>

namespace {

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

void setSetting(const char* key, FObject* value) {
    gSettings->setObjectForKey(value, text(key));
}

// Only reports: the setting is not touched, so the default written by setDravelDefaults stays in
// force. The line goes to the log and to the collected problems.
void rejectNumber(ConfigurationProblems& problems, const char* key, int value) {
    gLog->log("(ASSERTION FAILED) Invalid value for key: %s = %d; using default\n", key, value);
    problems.warning("(WRN0014)Invalid value for key: %s = %d; using default\n", key, value);
}

void rejectText(ConfigurationProblems& problems, const char* key, const char* value) {
    gLog->log("(ASSERTION FAILED) Invalid value for key: %s = %s; using default\n", key, value);
    problems.warning("(WRN0014)Invalid value for key: %s = %s; using default\n", key, value);
}

void copyText(const char* key) {
    if (FString* value = gConfig->valueForKey(key)) {
        setSetting(key, value);
    }
}

// A key of a few accepted numbers: a whole number outside them gets the line of the line settings
// (WRN0014), any other text the line of a value that is no number.
void copyNumber(ConfigurationProblems& problems, const char* key, std::initializer_list<int> accepted,
                const char* acceptedText) {
    // With the accepted values 7 and 8, "8" is stored as a number, "9" ends in rejectNumber, and
    // "eight" goes to readNumberSetting.
    FString* text = gConfig->valueForKey(key);
    int value = 0;
    if (text == nullptr || !parseWholeNumber(text->cString(), &value)) {
        // This rule accepts no number at all; the call is made for its report, with acceptedText
        // naming the values that would do.
        readNumberSetting(problems, key, {[](int) { return false; }, acceptedText});
        return;
    }
    for (int candidate : accepted) {
        if (value == candidate) {
            setSetting(key, FNumber::numberWithInt(value));
            return;
        }
    }
    rejectNumber(problems, key, value);
}

void copyParity(ConfigurationProblems& problems) {
    FString* value = gConfig->valueForKey("parity");
    if (value == nullptr) {
        return;
    }
    // Case does not matter in the file: "Even" is compared and stored as "even", so readers of the
    // setting meet only the lower-case forms.
    FString* parity = value->lowercaseString();
    for (const char* accepted : {"none", "odd", "even"}) {
        if (parity->isEqualToCString(accepted)) {
            setSetting("parity", parity);
            return;
        }
    }
    rejectText(problems, "parity", parity->cString());
}

const NumberRule kSwitchRule{[](int value) { return value == 0 || value == 1; }, "0 or 1"};
const std::string kBaudRatesText = knownBaudRates();
const NumberRule kBaudRateRule{isKnownBaudRate, kBaudRatesText.c_str()};

// The keys a reload applies while the links stay up.
constexpr const char* kReloadableKeys[] = {"serialLogEnabled", "tcpLogEnabled"};

// Runs at each reading, before the file's values are copied over it. A key listed here that has
// been taken out of the file therefore returns to its default. The serial device has no default
// and must be configured.
void setDravelDefaults() {
    setSetting("cstaLinkPort", FNumber::numberWithInt(2555));
    setSetting("serialLogEnabled", FNumber::numberWithInt(0));
    setSetting("tcpLogEnabled", FNumber::numberWithInt(0));
    setSetting("baudRate", FNumber::numberWithInt(9600));
    setSetting("dataBits", FNumber::numberWithInt(8));
    setSetting("parity", text("none"));
    setSetting("stopBits", FNumber::numberWithInt(1));
    setSetting("linkedPbx", text("hicom150"));
    setSetting("linkLogFile", text("Link.log"));
    setSetting("v24LogFile", text("SerialTokenizer.log"));
    setSetting("tcpLogFile", text("TCPTokenizer.log"));
}

// The keys dravel reads from the configuration, and the log file keys it sets itself.
constexpr const char* kDravelKeys[] = {
    "cstaLinkPort", "cstaLinkAddress", "cstaClientAllow", "serialLogEnabled", "tcpLogEnabled",
    "baudRate",     "dataBits",        "parity",          "stopBits",         "linkedPbx",
    "linkLogFile",  "v24LogFile",      "tcpLogFile",      "moduleTestCfg",    "serialDevice",
};

// The log gets the names of its keys, not their values. The new object belongs to the caller,
// which puts it into a reference or a global.
FLog* newLog(const char* fileKey, const char* enableKey) {
    return new FLog(gSettings, text(fileKey), text(enableKey));
}

} // namespace

void readDravelSettings(ConfigurationProblems& problems) {
    setDravelDefaults();
    if (gConfig == nullptr) {
        return;
    }
    copyText("moduleTestCfg");
    copyText("serialDevice");
    readNumberSetting(problems, "baudRate", kBaudRateRule);
    readNumberSetting(problems, "serialLogEnabled", kSwitchRule);
    readNumberSetting(problems, "tcpLogEnabled", kSwitchRule);
    readNumberSetting(problems, "cstaLinkPort", kPortRule, Fallback::none);
    copyNumber(problems, "dataBits", {7, 8}, "7 or 8");
    copyParity(problems);
    copyNumber(problems, "stopBits", {1, 2}, "1 or 2");
    copyText("linkedPbx");
    readBindAddressSetting(problems, "cstaLinkAddress");
    readClientAllowSetting(problems, "Dravel");
    auto* device = dynamic_cast<FString*>(gSettings->objectForCStringKey("serialDevice"));
    if (device == nullptr || device->length() == 0) {
        problems.refusal("(ERR0026)Missing mandatory key \"%s\" in Configuration File!Killing Process.\n",
                         "serialDevice");
    }
}

bool checkSerialDevice(ConfigurationProblems& problems) {
    auto* device = dynamic_cast<FString*>(gSettings->objectForCStringKey("serialDevice"));
    if (device == nullptr || device->length() == 0) {
        return true;
    }
    int error = 0;
    platform::SerialHandle port = platform::openSerialPort(device->cString(), &error);
    if (port == platform::kNoSerialHandle) {
        problems.warning("(WRN0092)Serial device %s cannot be opened: %s; dravel serves and tries it again "
                         "after 1 s and at growing intervals up to 30 s, and when a CSTA client connects\n",
                         device->cString(), platform::systemErrorDescription(error).c_str());
        return false;
    }
    // The link opens the device for each client.
    platform::closeSerialPort(port);
    return true;
}

RouterApplication::RouterApplication(FEventLoop* eventLoop)
    : FApplication(eventLoop, true),
      _linkState("dravel_link", "1 while a CSTA client is served and the serial device to the PBX is open",
                 [this] { return isServed(); }) {
    FNotificationCenter* center = FNotificationCenter::defaultCenter();
    // The shared selector and name: every empty send buffer's notice is matched by identity.
    FString* selector = FNotificationCenter::performNotificationSelector();
    center->addObserver(this, selector, text("ServerShutdown"), nullptr);
    center->addObserver(this, selector, V24Link::sendBufferEmptyNotification(), nullptr);
}

RouterApplication::~RouterApplication() {
    // Observation ends first, so that no notification reaches the application while its links are
    // being released.
    FNotificationCenter::defaultCenter()->removeObserver(this);
    // The listening socket holds the TCP link as its processor.
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    // The links are released before the module test, because their next stage may be a record or
    // playback stage that it owns.
    _v24Link.reset();
    _tcpLink.reset();
    _moduleTest.reset();
}

void RouterApplication::processEvent(FEvent*) {
    gLog->log("(ASSERTION FAILED) RouterApplication::processEvent:Got an unknown  event\n");
}

void RouterApplication::perform(FString* selector, FObject* argument) {
    if (selector != nullptr && (selector == FNotificationCenter::performNotificationSelector() ||
                                selector->isEqualToCString("performNotification"))) {
        performNotification(objectAs<FNotification>(argument));
        return;
    }
    FApplication::perform(selector, argument);
}

void RouterApplication::applicationDidStart() {
    // A configuration delivered again (by a module) changes the settings; the logs read them as
    // they write, and the links stay as they are.
    bool starting = !_v24Link && !_serialLog;
    if (starting) {
        // The logs first, so that every problem of the file reaches Sys.log too.
        createLogs();
    }
    readProgramSettings(configurationProblems());
    gLog->log("RouterApplication read the following Configuration File:\n%s\n",
              gConfig != nullptr ? printableText(gConfig->description()->cString(), true).c_str() : "NONE");
    gLog->log("RouterApplication Created with following Configuration :\n%s\n",
              printableText(gSettings->description()->cString(), true).c_str());
    if (!starting) {
        reportConfigurationProblems();
        return;
    }
    checkProgramResources(configurationProblems());
    if (!reportConfigurationProblems()) {
        stopAfterFault();
        return;
    }
    createLinks();
}

void RouterApplication::readProgramSettings(ConfigurationProblems& problems) {
    readDravelSettings(problems);
}

void RouterApplication::checkProgramResources(ConfigurationProblems& problems) {
    _deviceMissingAtStart = !checkSerialDevice(problems);
}

bool RouterApplication::isReloadableProgramKey(FString* key) {
    return FConfig::isKeyAmong(key, kReloadableKeys);
}

std::span<const char* const> RouterApplication::programKeys() {
    return kDravelKeys;
}

std::span<const char* const> RouterApplication::programGuardingKeys() {
    return kCstaGuardingKeys;
}

void RouterApplication::createLogs() {
    // These references keep the previous logs until the function returns, by which time both
    // globals point to their replacements.
    FRef<FLog> frameLog(gLog);
    FRef<FSysLog> frameSysLog(gSysLog);
    gLog = newLog("linkLogFile", "linkLogEnabled");
    _serialLog.reset(newLog("v24LogFile", "serialLogEnabled"));
    _tcpLog.reset(newLog("tcpLogFile", "tcpLogEnabled"));
    gSysLog = new FSysLog(gSettings);
}

void RouterApplication::createLinks() {
    _v24Link.reset(new V24Link(this));
    _tcpLink.reset(new TCPLink(this));
    auto* configuration = dynamic_cast<FString*>(gSettings->objectForCStringKey("moduleTestCfg"));
    _moduleTest = std::make_unique<ModuleTest>(configuration);
    if (!_moduleTest->connect(_v24Link.get(), _tcpLink.get())) {
        stopAfterFault();
        return;
    }
    _v24Link->setLog(_serialLog.get());
    _tcpLink->setLog(_tcpLog.get());
    if (_deviceMissingAtStart) {
        _v24Link->watchForDevice();
    }
}

FDictionary* RouterApplication::statusInfo() {
    FMutableDictionary* status = FMutableDictionary::dictionary();
    // Reports only whether a reset is outstanding. "LinkUp" is also the answer before the first
    // client has connected; whether one is being served is told by isServed.
    status->setObjectForKey(text(_linkDown != 0 ? "LinkDown" : "LinkUp"), text("LinkStatus"));
    return status;
}

bool RouterApplication::isServed() const {
    // The pointers are tested first because the metric created in the constructor can ask before
    // createLinks has run, or after a start that failed.
    return _v24Link && _tcpLink && _tcpLink->hasClient() && _v24Link->hasDevice();
}

void RouterApplication::didProcessEvent(FEvent* event) {
    _linkState.refresh();
    FApplication::didProcessEvent(event);
}

ServiceStatusText RouterApplication::serviceStatus() {
    if (!_v24Link || !_tcpLink) {
        return FApplication::serviceStatus();
    }
    auto* device = dynamic_cast<FString*>(gSettings->objectForCStringKey("serialDevice"));
    bool served = _linkState.refresh();
    FString* state = FString::stringWithFormat(
        "link %s, client %s, serial device %s %s", served ? "up" : "down",
        _tcpLink->hasClient() ? _tcpLink->clientName() : "none", device != nullptr ? device->cString() : "",
        _v24Link->hasDevice() ? "open" : "closed");
    FString* counters =
        FString::stringWithFormat("%llu messages from the CSTA server, %llu to it",
                                  static_cast<unsigned long long>(_tcpLink->messagesFromClient()),
                                  static_cast<unsigned long long>(_tcpLink->messagesToClient()));
    return {state->cString(), counters->cString(), lastFaultText()};
}

void RouterApplication::serverShutdown() {
    if (_v24Link) {
        _v24Link->shutdown();
    }
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    // The reason of the end reaches standard error (the journal) too.
    gSysLog->logEvent("Server shutdown\n");
    stopModules();
}

void RouterApplication::performNotification(FNotification* notification) {
    if (notification == nullptr) {
        return;
    }
    // The send buffer's notice comes with every frame acknowledged: it is told first, mostly by
    // its name's identity.
    FString* name = notification->name();
    if (name->isEqualToString(V24Link::sendBufferEmptyNotification())) {
        if (_linkDown == 1 && _v24Link->isAcknowledged() && _v24Link->pendingCount() == 0) {
            // A notice queued before the client left may arrive while its last frames still wait.
            resetLinks();
        }
    } else if (name->isEqualToCString("ServerShutdown")) {
        serverShutdown();
    }
}

void RouterApplication::openLinks() {
    _v24Link->open();
    if (!_v24Link->hasDevice()) {
        // Without the PBX's line the client cannot be served; the device is tried again with the
        // next one, so that dravel recovers by itself once it is there.
        auto* device = dynamic_cast<FString*>(gSettings->objectForCStringKey("serialDevice"));
        gSysLog->logEvent("Dravel closing TCP-client connection %s: the serial device %s cannot be opened "
                          "(ERR0021); it is tried again when the next client connects\n",
                          _tcpLink->clientName(), device != nullptr ? device->cString() : "");
        resetLinks();
        _v24Link->watchForDevice();
        return;
    }
    _tcpLink->open();
}

void RouterApplication::closeClient() {
    _tcpLink->closeClient();
}

void RouterApplication::clientClosed() {
    gSysLog->logEvent("Dravel Closing TCP-client connection\n");
    // Set before the links are flushed, because performNotification resets them only while this is
    // 1. A value set later could miss the notice that the buffer is empty.
    _linkDown = 1;
    _v24Link->flush();
    _tcpLink->flush();
}

void RouterApplication::resetLinks() {
    // The V.24 link is reinitialised before the TCP link, whose reinit gives up the old client's
    // socket. A new client can therefore be taken only once the serial side is ready for it.
    _linkDown = 0;
    _v24Link->reinit();
    _tcpLink->reinit();
}

void RouterApplication::setupFrameReceived() {
    // Fragments collected before the setup frame are given up, so they cannot be joined with what
    // the PBX sends after it.
    _tcpLink->dropIncompleteMessage("the PBX sent its setup frame");
}

void RouterApplication::stopAfterFault() {
    // Used for faults found during the start and for a port that the TCP link cannot get back in
    // reinit.
    stopModulesAfterFault();
}

#include "dravel/RouterApplication.h"

#include "app/FConfig.h"
#include "app/FLog.h"
#include "dravel/ModuleTest.h"
#include "dravel/V24Link.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

#include <initializer_list>

namespace {

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

void setSetting(const char* key, FObject* value) {
    gSettings->setObjectForKey(value, text(key));
}

void rejectNumber(const char* key, int value) {
    gLog->log("(ASSERTION FAILED) Invalid value for key: %s = %d; using default\n", key, value);
    gSysLog->log("(WRN0014)Invalid value for key: %s = %d; using default\n", key, value);
}

void rejectText(const char* key, const char* value) {
    gLog->log("(ASSERTION FAILED) Invalid value for key: %s = %s; using default\n", key, value);
    gSysLog->log("(WRN0014)Invalid value for key: %s = %s; using default\n", key, value);
}

void copyText(const char* key) {
    if (FString* value = gConfig->valueForKey(key)) {
        setSetting(key, value);
    }
}

// Every value of the file when accepted is empty; otherwise only the listed ones.
void copyNumber(const char* key, std::initializer_list<int> accepted = {}) {
    if (gConfig->valueForKey(key) == nullptr) {
        return;
    }
    int value = gConfig->intValueForKey(key);
    bool valid = accepted.size() == 0;
    for (int candidate : accepted) {
        valid = valid || value == candidate;
    }
    if (valid) {
        setSetting(key, FNumber::numberWithInt(value));
    } else {
        rejectNumber(key, value);
    }
}

void copyParity() {
    FString* value = gConfig->valueForKey("parity");
    if (value == nullptr) {
        return;
    }
    FString* parity = value->lowercaseString();
    for (const char* accepted : {"none", "odd", "even"}) {
        if (parity->isEqualToCString(accepted)) {
            setSetting("parity", parity);
            return;
        }
    }
    rejectText("parity", parity->cString());
}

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

FLog* newLog(const char* fileKey, const char* enableKey) {
    return new FLog(gSettings, text(fileKey), text(enableKey));
}

} // namespace

void readDravelSettings() {
    setDravelDefaults();
    if (gConfig == nullptr) {
        return;
    }
    copyText("moduleTestCfg");
    copyText("serialDevice");
    copyNumber("baudRate");
    copyNumber("serialLogEnabled");
    copyNumber("tcpLogEnabled");
    copyNumber("cstaLinkPort");
    copyNumber("dataBits", {7, 8});
    copyParity();
    copyNumber("stopBits", {1, 2});
    copyText("linkedPbx");
    copyText("cstaLinkAddress");
    copyText("cstaClientAllow");
}

RouterApplication::RouterApplication(FEventLoop* eventLoop) : FApplication(eventLoop, true) {
    FNotificationCenter* center = FNotificationCenter::defaultCenter();
    center->addObserver(this, text("performNotification"), text("ServerShutdown"), nullptr);
    center->addObserver(this, text("performNotification"), text("V24SendBufferEmpty"), nullptr);
}

RouterApplication::~RouterApplication() {
    FNotificationCenter::defaultCenter()->removeObserver(this);
    // The listening socket holds the TCP link as its processor.
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    _v24Link.reset();
    _tcpLink.reset();
    _moduleTest.reset();
}

void RouterApplication::processEvent(FEvent*) {
    gLog->log("(ASSERTION FAILED) RouterApplication::processEvent:Got an unknown  event\n");
}

void RouterApplication::perform(FString* selector, FObject* argument) {
    if (selector != nullptr && selector->isEqualToCString("performNotification")) {
        performNotification(dynamic_cast<FNotification*>(argument));
        return;
    }
    FApplication::perform(selector, argument);
}

void RouterApplication::applicationDidStart() {
    readDravelSettings();
    // A configuration delivered again (by a module) changes the settings; the logs read them as
    // they write, and the links stay as they are.
    if (!_v24Link) {
        createLogs();
        createLinks();
    }
    gLog->log("RouterApplication read the following Configuration File:\n%s\n",
              gConfig != nullptr ? gConfig->description()->cString() : "NONE");
    gLog->log("RouterApplication Created with following Configuration :\n%s\n",
              gSettings->description()->cString());
    if (gSettings->objectForCStringKey("serialDevice") == nullptr) {
        gSysLog->log("(ERR0026)Missing mandatory key \"%s\" in Configuration File!Killing Process.\n",
                     "serialDevice");
        stopAfterFault();
    }
}

bool RouterApplication::isProgramKey(FString* key) {
    return FConfig::isKeyAmong(key, kDravelKeys);
}

void RouterApplication::createLogs() {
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
}

FDictionary* RouterApplication::statusInfo() {
    FMutableDictionary* status = FMutableDictionary::dictionary();
    status->setObjectForKey(text(_linkDown != 0 ? "LinkDown" : "LinkUp"), text("LinkStatus"));
    return status;
}

void RouterApplication::serverShutdown() {
    if (_v24Link) {
        _v24Link->shutdown();
    }
    if (_tcpLink) {
        _tcpLink->shutdown();
    }
    gSysLog->log("Server shutdown\n");
    stopModules();
}

void RouterApplication::performNotification(FNotification* notification) {
    if (notification == nullptr) {
        return;
    }
    if (notification->name()->isEqualToCString("ServerShutdown")) {
        serverShutdown();
    } else if (notification->name()->isEqualToCString("V24SendBufferEmpty") && _linkDown == 1 &&
               _v24Link->isAcknowledged() && _v24Link->pendingCount() == 0) {
        // A notice queued before the client left may arrive while its last frames still wait.
        resetLinks();
    }
}

void RouterApplication::openLinks() {
    _v24Link->open();
    if (!_v24Link->hasDevice()) {
        // Without the PBX's line the client cannot be served; the device is tried again with the
        // next one, so that dravel recovers by itself once it is there.
        auto* device = dynamic_cast<FString*>(gSettings->objectForCStringKey("serialDevice"));
        gSysLog->log("Dravel closing TCP-client connection %s: the serial device %s cannot be opened "
                     "(ERR0021); it is tried again when the next client connects\n",
                     _tcpLink->clientName(), device != nullptr ? device->cString() : "");
        resetLinks();
        return;
    }
    _tcpLink->open();
}

void RouterApplication::closeClient() {
    _tcpLink->closeClient();
}

void RouterApplication::clientClosed() {
    gSysLog->log("Dravel Closing TCP-client connection\n");
    _linkDown = 1;
    _v24Link->flush();
    _tcpLink->flush();
}

void RouterApplication::resetLinks() {
    _linkDown = 0;
    _v24Link->reinit();
    _tcpLink->reinit();
}

void RouterApplication::stopAfterFault() {
    stopModulesAfterFault();
}

#include "app/FApplication.h"

#include "app/FConfig.h"
#include "app/FMetricsEndpoint.h"
#include "app/FModuleHost.h"
#include "app/FServiceHost.h"
#include "app/FrameArguments.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FTimer.h"
#include "events/FTimerQueue.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"
#include "foundation/FTime.h"
#include "foundation/FVoid.h"
#include "platform/Clock.h"
#include "platform/Service.h"
#include "platform/SystemError.h"
#include "platform/SystemPaths.h"

#include <cstdio>
#include <cstdlib>
#include <string>

FApplication* gApplication = nullptr;
FConfig* gConfig = nullptr;

namespace {

// The frame's keys of a kind followed by the program's.
std::vector<const char*> bothKeys(std::span<const char* const> frame, std::span<const char* const> program) {
    std::vector<const char*> keys(frame.begin(), frame.end());
    keys.insert(keys.end(), program.begin(), program.end());
    return keys;
}

// Stays null in a program that sets no maker; run() then creates no module host and configured
// modules are not loaded.
ModuleHostMaker gModuleHostMaker = nullptr;

ProgramRegistration gRegistration;

// ---- Settings --------------------------------------------------------------------------------

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The dictionary takes the value first and the key second, the reverse of this helper's own order.
void setSetting(const char* key, FObject* value) {
    gSettings->setObjectForKey(value, text(key));
}

void setNumberSetting(const char* key, int value) {
    setSetting(key, FNumber::numberWithInt(value));
}

// No check is made here: a text the file has replaces the setting, and a missing key leaves the
// earlier value, whether default or command line.
void takeText(const char* key) {
    if (FString* value = gConfig->valueForKey(key)) {
        setSetting(key, value);
    }
}

// Argument 0 up to and including its last path separator; "./" without one.
FString* programDirectory(FArray* arguments) {
    // An empty argument list gives null here, which is treated like a program name without a path.
    auto* program = static_cast<FString*>(arguments->objectAtIndex(0));
    if (program == nullptr) {
        return text("./");
    }
    // Walks back from the end: for "bin/prog" the loop stops at length 4 and returns "bin/". The
    // separator is kept because defaultConfigurationFile appends the file name directly.
    for (std::uint32_t length = program->length(); length > 0; --length) {
        char character = program->bytes()[length - 1];
        if (character == '/' || character == '\\') {
            return FString::stringWithBytes(program->bytes(), length);
        }
    }
    return text("./");
}

// The log directory an installed program has (/var/log/<name>, on Windows the program's folder in
// the common application data) when it exists, else binDir.
FString* defaultLogDirectory(FString* binDir) {
    const char* system = platform::systemLogDirectory();
    const char* name = registeredProgram().name;
    if (system == nullptr || name == nullptr) {
        return binDir;
    }
    FString* directory = FString::stringWithFormat("%s%c%s", system, platform::pathSeparator(), name);
    return FLog::directoryExists(directory->cString()) ? directory : binDir;
}

void setDefaults(FString* binDir) {
    setSetting("logDir", defaultLogDirectory(binDir));
    setSetting("binDir", binDir);
    setSetting("errorLogFile", text("Error.log"));
    setSetting("sysLogFile", text("Sys.log"));
    setNumberSetting("debugLevel", 0);
    setNumberSetting("logFileMaxSize", 100);
    setNumberSetting("logFileMaxBackups", 1);
    setNumberSetting("moduleTimeout", 15);
    setNumberSetting("writeBufferCapacity", kDefaultWriteBufferCapacity);
    setSetting("logTimeFormat", text("seconds"));
}

// Lower case, as readWordSetting compares them with the lowered value.
constexpr const char* kTimeFormats[] = {"seconds", "iso8601"};

// -1 is accepted as a value of its own outside the range: -1, 100 and 30000 pass, while 0, 99 and
// 30001 are rejected.
const NumberRule kLogFileMaxSizeRule{
    [](int value) { return value == -1 || (value >= 100 && value <= 30000); }, "-1 or 100 to 30000"};
const NumberRule kNotNegativeRule{[](int value) { return value >= 0; }, "0 or more"};
const NumberRule kPositiveRule{[](int value) { return value > 0; }, "1 or more"};
const NumberRule kSwitchRule{[](int value) { return value == 0 || value == 1; }, "0 or 1"};

// The keys the frame reads from the configuration.
constexpr const char* kFrameKeys[] = {
    "serviceName",    "logDir",        "logFileMaxSize",      "logFileMaxBackups",
    "debugLevel",     "moduleTimeout", "writeBufferCapacity", "setSignalHandler",
    "loadModules",    "performance",   "logTimeFormat",       "metricsPort",
    "metricsAddress",
};

// The frame's keys that a reload applies while the program runs.
constexpr const char* kReloadableFrameKeys[] = {"debugLevel", "logFileMaxSize", "logFileMaxBackups",
                                                "logTimeFormat"};

// "-t" was given.
bool gCheckOnly = false;

// Clears the pointer as well, so a second call does nothing and later null checks on the global
// hold.
template <class T> void releaseGlobal(T*& global) {
    if (global != nullptr) {
        global->release();
        global = nullptr;
    }
}

bool fileOpens(FString* path) {
    std::FILE* file = std::fopen(path->cString(), "r");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

// The texts of a module's "ConfigurationAvailable": key, value, ..., ended by a null pointer.
FMutableArray* keyValuesFrom(FVoid* userData) {
    // Quotes around a text are removed: "\"Sys.log\"" arrives as Sys.log. A null table gives an
    // empty list.
    FMutableArray* list = FRef<FMutableArray>(new FMutableArray()).autorelease();
    auto* const* texts = static_cast<const char* const*>(userData->pointer());
    for (; texts != nullptr && *texts != nullptr; ++texts) {
        list->addObject(text(*texts)->stringByTrimmingLeading('"')->stringByTrimmingTrailing('"'));
    }
    return list;
}

// Wakes the loop once a second while a service manager reads the status line, so that changes
// made outside events (CAPI messages, queued notifications) reach it too; the line itself is sent
// after every event.
class StatusTick : public FObject {
public:
    // Empty, because the timer event going through the loop is all that is needed: didProcessEvent
    // sends the status line after it.
    void processEvent(FEvent*) override {}
};

constexpr double kStatusInterval = 1.0;

} // namespace

// ---- Program registration --------------------------------------------------------------------

void registerProgram(int argc, char** argv, const char* serviceName, const char* displayName,
                     const char* dependencies) {
    // Has to come before the first call of processArguments, which copies argc and argv once and
    // keeps that copy.
    gRegistration = ProgramRegistration{argc, argv, serviceName, displayName, dependencies};
}

void setModuleHostMaker(ModuleHostMaker maker) {
    gModuleHostMaker = maker;
}

const ProgramRegistration& registeredProgram() {
    return gRegistration;
}

// The name selects the installed paths, for example <system>/<name>/<name>.conf, so it must be set
// before the defaults and the configuration file are looked up.
void registerProgramName(const char* name) {
    gRegistration.name = name;
}

// Read by run() after the command line switches were evaluated, so it has to be set before that.
void setConfigurationCheckOnly(bool checkOnly) {
    gCheckOnly = checkOnly;
}

FString* defaultConfigurationFile(FString* directory) {
    const char* system = platform::systemConfigurationDirectory();
    const char* name = gRegistration.name;
    if (system != nullptr && name != nullptr) {
        FString* installed = FString::stringWithFormat("%s%c%s%c%s.conf", system, platform::pathSeparator(),
                                                       name, platform::pathSeparator(), name);
        if (fileOpens(installed)) {
            return installed;
        }
    }
    return FString::stringWithFormat("%sDefault.conf", directory->cString());
}

// Built on the first call and kept for the life of the process; callers do not release it. A null
// entry in argv becomes an empty text so that the following arguments keep their index.
FMutableArray* processArguments() {
    static FMutableArray* arguments = [] {
        auto* list = new FMutableArray();
        for (int i = 0; i < gRegistration.argc && gRegistration.argv != nullptr; ++i) {
            list->addObject(text(gRegistration.argv[i] != nullptr ? gRegistration.argv[i] : ""));
        }
        return list;
    }();
    return arguments;
}

// ---- FApplication ----------------------------------------------------------------------------

FApplication::FApplication(FEventLoop* eventLoop, bool setSignalHandler)
    : _setSignalHandler(setSignalHandler) {
    gApplication = this;
    gLogCallback = nullptr;
    _eventLoop = FRef<FEventLoop>::retain(eventLoop);
    // The route to the loop exists before the handlers do.
    SignalTarget& target = *this;
    _signalRouter = std::make_unique<FSignalRouter>(target);
    if (setSignalHandler) {
        _signalRouter->installHandlers();
    }
    _timerQueue = FRef<FTimerQueue>(new FTimerQueue());
    FNotificationQueue::defaultQueue();
    FNotificationCenter* center = FNotificationCenter::defaultCenter();
    center->addObserver(this, text("notification"), text("ConfigurationAvailable"), nullptr);
    releaseGlobal(gLog);
    gLog = new FLog();
    releaseGlobal(gSysLog);
    gSysLog = new FSysLog();
    releaseGlobal(gSettings);
    gSettings = new FMutableDictionary();
    setSetting("data_of_creation", text(__DATE__));
    setSetting("time_of_creation", text(__TIME__));
}

FApplication::~FApplication() {
    _signalRouter.reset();
    closeMetricsEndpoint();
    // Its timer waits in the timer queue.
    _serviceStatus.reset();
    _moduleHandler.reset();
    FNotificationQueue::releaseDefaultQueue();
    FNotificationCenter::releaseDefaultCenter();
    _timerQueue.reset();
    _eventLoop.reset();
    releaseGlobal(gSettings);
    releaseGlobal(gLog);
    releaseGlobal(gSysLog);
    releaseGlobal(gConfig);
    if (gApplication == this) {
        gApplication = nullptr;
    }
}

FString* FApplication::className() {
    return checkedClassName("FApplication");
}

void FApplication::perform(FString* selector, FObject* argument) {
    if (!isValid() || selector == nullptr) {
        return;
    }
    if (selector->isEqualToCString("notification")) {
        notification(dynamic_cast<FNotification*>(argument));
    }
}

int FApplication::run() {
    FArray* arguments = processArguments();
    setDefaults(programDirectory(arguments));
    FrameArguments given = readFrameArguments(arguments);
    if (given.modules != nullptr) {
        setSetting("loadModules", given.modules);
    }
    if (given.serviceName != nullptr) {
        setSetting("serviceName", given.serviceName);
    }
    FString* configurationFile = given.configurationFile;
    bool fileNamed = configurationFile != nullptr;
    configurationFile = chooseConfigurationFile(configurationFile);

    releaseGlobal(gConfig);
    gConfig = new FConfig();
    if (gModuleHostMaker != nullptr) {
        _moduleHandler = FRef<FModuleHost>(gModuleHostMaker());
        // The check starts nothing.
        if (!gCheckOnly) {
            _moduleHandler->start();
        }
    }
    if (gCheckOnly) {
        return checkConfigurationOnly(configurationFile, fileNamed);
    }
    if (configurationFile != nullptr) {
        if (_configuration.load(configurationFile, _problems) != 0) {
            gLog->log("(ASSERTION FAILED) FApplication: error while loading configuration file %s\n.",
                      configurationFile->cString());
            // A missing default file was reported already (WRN0030).
            if (fileNamed) {
                _configurationFileUnreadable = true;
                gSysLog->log("(ERR0061)Could not read configuration file %s: %s\n",
                             configurationFile->cString(), gConfig->openFailureText().c_str());
            }
        }
        FNotificationQueue::defaultQueue()->enqueueNotification(
            FNotification::notificationWithName(text("ConfigurationAvailable"), this, nullptr));
    }

    FRef<FObject> statusTick(new StatusTick());
    FRef<FTimer> statusTimer(new FTimer(statusTick.get(), kStatusInterval));
    if (platform::serviceManagerListens()) {
        statusTimer->setInterval(kStatusInterval);
        statusTimer->setRepeats(true);
        statusTimer->start();
    }
    FAutoreleasePool::currentPool()->drain();
    _eventLoop->run();
    statusTimer->stop();
    terminate();
    FAutoreleasePool::currentPool()->drain();
    return _exitStatus;
}

FString* FApplication::chooseConfigurationFile(FString* commandLineFile) {
    bool modulesGiven = gSettings->objectForCStringKey("loadModules") != nullptr;
    if (commandLineFile != nullptr && modulesGiven) {
        gLog->log(
            "(ASSERTION FAILED) Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. "
            "Ignoring \"-c\"\n");
        gSysLog->log("(ERR0040)Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. "
                     "Ignoring \"-c\"\n");
        return nullptr;
    }
    if (commandLineFile != nullptr || modulesGiven) {
        return commandLineFile;
    }
    auto* binDir = static_cast<FString*>(gSettings->objectForCStringKey("binDir"));
    FString* path = defaultConfigurationFile(binDir);
    gLog->log("Did not get Conf-File via command-line, looking in binpath for default : %s\n",
              path->cString());
    if (fileOpens(path)) {
        gLog->log("Found default Conf-File %s\n", path->cString());
    } else {
        gLog->log("Did NOT find default Conf-File %s; Using default values\n", path->cString());
        // The check prints its problems together and counts them.
        if (gCheckOnly) {
            _problems.warning("(WRN0030)Did NOT find default Conf-File %s; Using default values\n",
                              path->cString());
        } else {
            gSysLog->log("(WRN0030)Did NOT find default Conf-File %s; Using default values\n",
                         path->cString());
        }
    }
    return path;
}

// The whole start after the file was read, in this order: module values are merged, settings
// checked, the program told, problems reported, the metrics endpoint opened. It runs again for
// each further delivery, so its steps have to bear repetition.
void FApplication::notification(FNotification* notification) {
    if (notification == nullptr || !notification->name()->isEqualToCString("ConfigurationAvailable")) {
        return;
    }
    applyModuleConfiguration(dynamic_cast<FMutableDictionary*>(notification->userInfo()));
    checkConfiguration();
    applicationDidStart();
    // Once: a configuration delivered again by a module adds only keys the module knows.
    if (!_unknownKeysReported) {
        _unknownKeysReported = true;
        reportUnknownKeys();
    }
    // Comes after applicationDidStart and the unknown keys, so that problems added by them are
    // logged too. On a repeated delivery the lines already logged are not written again.
    reportConfigurationProblems();
    configurationComplete();
    // Once, and only for a program that goes on to serve.
    if (!_metricsEndpoint && _exitStatus == 0) {
        _metricsEndpoint = FRef<FMetricsEndpoint>::retain(startMetricsEndpoint());
    }
}

// A notification without "userdata", such as the one run() queues, changes nothing.
void FApplication::applyModuleConfiguration(FMutableDictionary* userInfo) {
    auto* userData =
        userInfo != nullptr ? dynamic_cast<FVoid*>(userInfo->objectForCStringKey("userdata")) : nullptr;
    if (userData != nullptr && gConfig != nullptr) {
        gConfig->addKeyValues(keyValuesFrom(userData));
    }
}

void FApplication::checkConfiguration() {
    if (gConfig == nullptr) {
        return;
    }
    readFrameSettings(_problems);
    if (_setSignalHandler && gConfig->valueForKey("setSignalHandler") != nullptr &&
        readNumberSetting(_problems, "setSignalHandler", kSwitchRule)) {
        int enabled = gConfig->intValueForKey("setSignalHandler");
        setNumberSetting("setSignalHandler", enabled);
        if (enabled == 0) {
            gLog->log("WARNING: Signal handlers DISABLED\n");
            _signalRouter->restoreDefaults();
        }
    }
    loadConfiguredModules();
    int performance = 0;
    if (FString* value = gConfig->valueForKey("performance")) {
        if (parseWholeNumber(value->cString(), &performance) && performance >= 0) {
            gPerformanceSwitch = performance;
        } else {
            _problems.warning("(WRN0090)Invalid value for key performance: \"%s\" is not a whole number 0 or "
                              "more (the key takes 0 or more); using %d\n",
                              value->cString(), static_cast<int>(gPerformanceSwitch));
        }
    }
    _configuration.checkLogDirectory(_problems, true);
}

// Used for the start, the check and the reload. Report into the list that is passed and not into
// _problems, because a reload brings its own list.
void FApplication::readFrameSettings(ConfigurationProblems& problems) {
    takeText("serviceName");
    takeText("logDir");
    readNumberSetting(problems, "logFileMaxSize", kLogFileMaxSizeRule);
    readNumberSetting(problems, "logFileMaxBackups", kNotNegativeRule);
    // A file without the key means level 0, even when the program had set another one.
    setNumberSetting("debugLevel", 0);
    readNumberSetting(problems, "debugLevel", kNotNegativeRule);
    readNumberSetting(problems, "moduleTimeout", kPositiveRule);
    readNumberSetting(problems, "writeBufferCapacity", kPositiveRule);
    // The last text is shown to the user and has to be kept in step with kTimeFormats by hand.
    readWordSetting(problems, "logTimeFormat", kTimeFormats, std::size(kTimeFormats), "seconds or iso8601");
    readMetricsSettings(problems);
}

bool FApplication::reportConfigurationProblems() {
    _problems.writeTo(gSysLog);
    return _problems.startable();
}

// Does nothing here. It is called after the frame's settings, in a check and in a reload; in a
// reload gSettings is a copy at that time, so values stored elsewhere would take effect whether
// reloadable or not.
void FApplication::readProgramSettings(ConfigurationProblems&) {}

// Called just by the check, after all settings were read, so it can rely on them.
void FApplication::checkProgramResources(ConfigurationProblems&) {}

// With this answer no key of the program changes on a reload; a changed one is reported as needing
// a restart.
bool FApplication::isReloadableProgramKey(FString*) {
    return false;
}

// Decides two things in a reload that must agree: which values are copied to the running settings
// and which changes are listed as needing a restart.
bool FApplication::isReloadableKey(FString* key) {
    return FConfig::isKeyAmong(key, kReloadableFrameKeys) || isReloadableProgramKey(key);
}

void FApplication::readSettings(ConfigurationProblems& problems) {
    // A reloadable key left out of the file goes back to its default.
    setNumberSetting("logFileMaxSize", 100);
    setNumberSetting("logFileMaxBackups", 1);
    setSetting("logTimeFormat", text("seconds"));
    readFrameSettings(problems);
    readProgramSettings(problems);
}

std::vector<const char*> FApplication::knownKeys() {
    return bothKeys(kFrameKeys, programKeys());
}

int FApplication::checkConfigurationOnly(FString* configurationFile, bool fileNamed) {
    // Everything the check finds is on standard error; the trace log stays quiet.
    FRef<FMutableDictionary> quiet(new FMutableDictionary());
    quiet->setObjectForKey(FNumber::numberWithInt(0), text("enabled"));
    releaseGlobal(gLog);
    gLog = new FLog(quiet.get(), nullptr, text("enabled"));
    const char* name = configurationFile != nullptr ? configurationFile->cString() : "(none)";
    // A missing default file was reported already (WRN0030): the defaults are used.
    if (configurationFile != nullptr && _configuration.load(configurationFile, _problems) != 0 && fileNamed) {
        _problems.refusal("(ERR0061)Could not read configuration file %s: %s\n", name,
                          gConfig->openFailureText().c_str());
    }
    readFrameSettings(_problems);
    _configuration.checkLogDirectory(_problems, false);
    readProgramSettings(_problems);
    checkProgramResources(_problems);
    reportUnknownKeys();
    // Stamped as the program would stamp them once started.
    if (FObject* form = gSettings->objectForCStringKey("logTimeFormat")) {
        gSysLog->settings()->setObjectForKey(form, text("logTimeFormat"));
    }
    reportConfigurationProblems();
    const char* program = registeredProgram().name != nullptr ? registeredProgram().name : "the program";
    std::fprintf(stderr, "%s: configuration file %s: %zu problem%s; %s %s\n", program, name,
                 _problems.count(), _problems.count() == 1 ? "" : "s", program,
                 _problems.startable() ? "would start" : "would not start");
    std::fflush(stderr);
    // Like a compiler's warnings made errors: a file with any problem does not pass.
    return _problems.count() == 0 ? 0 : 1;
}

std::span<const char* const> FApplication::programKeys() {
    return {};
}

std::span<const char* const> FApplication::programGuardingKeys() {
    return {};
}

std::vector<const char*> FApplication::guardingKeys() {
    return bothKeys(FConfigurationLoader::kFrameGuardingKeys, programGuardingKeys());
}

void FApplication::reportUnknownKeys() {
    if (gConfig == nullptr || gConfig->fileName() == nullptr) {
        return;
    }
    _configuration.reportUnknownKeys(gConfig, _problems);
}

void FApplication::loadConfiguredModules() {
    FString* list = gConfig->valueForKey("loadModules");
    if (list == nullptr || !_moduleHandler) {
        return;
    }
    // The list is separated by semicolons: "a;b" loads a and then b.
    FArray* names = FStringTokenizer::tokenizerWithString(list, text(";"))->tokens();
    for (std::uint32_t i = 0; i < names->count(); ++i) {
        auto* name = static_cast<FString*>(names->objectAtIndex(i));
        // A configuration delivered again must not load a module a second time.
        if (_moduleHandler->hasModuleNamed(name)) {
            continue;
        }
        _moduleHandler->loadAndStartModule(name, "(ASSERTION FAILED)FApplication::checkConfiguration: "
                                                 "modStart failed (%s). Module removed.\n");
    }
    auto* previous = dynamic_cast<FString*>(gSettings->objectForCStringKey("loadModules"));
    // The setting keeps the modules from the command line in front: "a" there and "b;c" in the
    // configuration give "a;b;c".
    setSetting("loadModules", previous != nullptr
                                  ? FString::stringWithFormat("%s;%s", previous->cString(), list->cString())
                                  : list);
}

void FApplication::configurationComplete() {}

void FApplication::applicationDidStart() {}

void FApplication::cleanup() {}

// Called by terminate and again by the destructor; the reset turns the second call into a no-op.
void FApplication::closeMetricsEndpoint() {
    if (_metricsEndpoint) {
        _metricsEndpoint->close();
        _metricsEndpoint.reset();
    }
}

// Runs after the loop has returned. The endpoint and the loop's handles go first, so cleanup()
// must not expect either of them to work.
void FApplication::terminate() {
    closeMetricsEndpoint();
    _eventLoop->releaseHandles();
    cleanup();
}

void FApplication::requestShutdown() {
    // The line of the signal that asked for the stop comes first.
    _signalRouter->handleCaughtSignals();
    reportServiceStopping();
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(text("ServerShutdown"), this, FMutableDictionary::dictionary()));
}

void FApplication::willProcessEvent(FEvent*) {}

void FApplication::didProcessEvent(FEvent*) {
    // Kept current for a service manager that asked for it (the unit's STATUS= line).
    static const bool managed = platform::serviceManagerListens();
    if (!managed) {
        return;
    }
    if (!_serviceStatus) {
        _serviceStatus.reset(
            new FServiceStatus([](const std::string& line) { reportServiceStatus(line.c_str()); }));
    }
    _serviceStatus->offer(serviceStatus(), timerTime());
}

ServiceStatusText FApplication::serviceStatus() {
    return {{}, {}, lastFaultText()};
}

std::string FApplication::lastFaultText() {
    if (gSysLog == nullptr || gSysLog->lastCodedLine().empty()) {
        return "last fault: none";
    }
    std::int64_t seconds = gSysLog->lastCodedLineMillis() / 1000;
    platform::LocalTime at = platform::localTimeOf(seconds);
    char when[40];
    std::snprintf(when, sizeof when, " (at %04d-%02d-%02d %02d:%02d:%02d)", at.year, at.month, at.day,
                  at.hour, at.minute, at.second);
    return "last fault: " + gSysLog->lastCodedLine() + when;
}

FDictionary* FApplication::statusInfo() {
    return FRef<FDictionary>(new FDictionary()).autorelease();
}

void FApplication::stopModules() {
    if (_moduleHandler) {
        _moduleHandler->stopAll();
    }
}

// The status is set first: run() returns it in the end, and notification() opens no metrics
// endpoint once it is not 0.
void FApplication::stopModulesAfterFault() {
    _exitStatus = 1;
    stopModules();
    requestEventLoopStop();
}

void FApplication::signalledReload() {
    reloadConfiguration();
}

void FApplication::signalledStop() {
    // The handler asked already; asked again here, the stop does not depend on it.
    requestEventLoopStop();
}

void FApplication::signalledFault() {
    stopModulesAfterFault();
}

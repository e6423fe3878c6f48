#pragma once

#include "app/ConfigurationProblems.h"
#include "app/FConfigurationLoader.h"
#include "app/FServiceStatus.h"
#include "app/FSignalRouter.h"
#include "events/FLoopApplication.h"
#include "foundation/FRef.h"
#include "foundation/FSettings.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class FConfig;
class FDictionary;
class FEventLoop;
class FMetricsEndpoint;
class FModuleHost;
class FMutableArray;
class FMutableDictionary;
class FNotification;
class FString;
class FTimerQueue;

// The application frame: a program derives its application class from FApplication, constructs
// one instance with its event loop and calls run, which reads the command line and the
// configuration, starts the loadable modules, runs the loop until shutdown and cleans up.
//
// Hook order: "ConfigurationAvailable" (from inside the loop) calls checkConfiguration,
// applicationDidStart, configurationComplete. A stop request calls requestShutdown, which posts
// "ServerShutdown"; the subclass closes its handles and calls stopModules; the loop ends once the
// modules stopped (or their 15-second limit passed); then terminate (releaseHandles, cleanup).
class FApplication : public FLoopApplication, private ConfigurationKeys, private SignalTarget {
public:
    static constexpr int kSignalPlaces = FSignalRouter::kSignalPlaces;

    // Becomes gApplication; creates the console logs gLog and gSysLog and gSettings with the build
    // stamp; with setSignalHandler, installs the handlers of SIGPIPE, SIGINT, SIGTERM, SIGSEGV
    // and SIGABRT.
    FApplication(FEventLoop* eventLoop, bool setSignalHandler);

    FString* className() override;
    // "notification" goes to notification(); a subclass passes the selectors it does not route
    // itself on to this one.
    void perform(FString* selector, FObject* argument) override;

    // Virtual slots after those of the loop's view of the application, in this order.

    // The whole program run. Answers the exit status for the program's entry to return: 0, or 1
    // when the program ended because of a fault.
    virtual int run();
    virtual void configurationComplete();
    // The loop's releaseHandles, then cleanup.
    virtual void terminate();
    // Copies and checks the frame's keys from gConfig into gSettings; loads the configuration's
    // modules.
    virtual void checkConfiguration();
    virtual void applicationDidStart();
    virtual void cleanup();
    // Posts "ServerShutdown".
    void requestShutdown() override;
    void willProcessEvent(FEvent* event) override;
    void didProcessEvent(FEvent* event) override;
    // A new, autoreleased dictionary of the program's status (texts); empty here.
    virtual FDictionary* statusInfo();
    // The program's state for the service manager (link and client, messages, last fault); here
    // only the last fault.
    virtual ServiceStatusText serviceStatus();
    // Handles "ConfigurationAvailable"; any other notification is ignored.
    virtual void notification(FNotification* notification);

    FTimerQueue* timerQueue() override { return _timerQueue.get(); }
    FEventLoop* eventLoop() override { return _eventLoop.get(); }

    // The keys the program reads from the configuration; keys that neither the frame nor the
    // program reads are reported once (WRN0060), with the nearest known key.
    virtual std::span<const char* const> programKeys();
    // The program's keys that guard who reaches it, besides the frame's "metricsAddress": a line of
    // one that cannot be read whole stops the start and the reload.
    virtual std::span<const char* const> programGuardingKeys();
    bool isKnownKey(FString* key);
    // Reads the program's keys from gConfig into gSettings (defaults first), reporting every value
    // it cannot take: at start, at a reload (into a scratch copy of the settings) and for "-t".
    virtual void readProgramSettings(ConfigurationProblems& problems);
    // Checks what the configuration names outside the program (a device, a library) without
    // keeping it open; for "-t", and where the program does it at start.
    virtual void checkProgramResources(ConfigurationProblems& problems);
    // Whether a reload (SIGHUP) applies the program's key while the program runs; the frame's own
    // are the debug level, the log sizes and the time stamp form.
    virtual bool isReloadableProgramKey(FString* key);
    // Reads the configuration file again and applies what can change while the links stay up;
    // keys that differ from the running ones otherwise are named as needing a restart (WRN0091).
    void reloadConfiguration() { _configuration.reload(); }

    // Asks the module handler (when there is one) to stop every module.
    void stopModules();
    // The program must end because of a fault: stops the modules and requests the loop's stop,
    // so that the normal shutdown runs, and makes run answer 1.
    void stopModulesAfterFault();

    // The metrics endpoint while it serves; null when "metricsPort" is 0 or its port was taken.
    FMetricsEndpoint* metricsEndpoint() const { return _metricsEndpoint.get(); }
    void closeMetricsEndpoint();

    // The problems found in the configuration, not yet written out.
    ConfigurationProblems& configurationProblems() { return _problems; }
    // The last coded line of gSysLog and when it came, as the status line's ending ("last fault:
    // none" before one).
    std::string lastFaultText();
    // Writes the problems found so far to gSysLog; false when the program cannot start on them.
    bool reportConfigurationProblems();

    FModuleHost* moduleHandler() const { return _moduleHandler.get(); }
    // The configuration file named with "-c" could not be read (ERR0061): the settings are the
    // defaults, not the operator's.
    bool configurationFileUnreadable() const { return _configurationFileUnreadable; }
    int exitStatus() const { return _exitStatus; }
    // The signal numbers the constructor installed handlers for, in order; -1 in unused places.
    const std::int32_t* signals() const { return _signalRouter->signals(); }

protected:
    // Releases the module handler, the default notification queue and centre, the timer queue,
    // the loop and the frame's globals, each global cleared.
    ~FApplication() override;

private:
    // What a caught signal asks of the frame.
    void signalledReload() override;
    void signalledStop() override;
    void signalledFault() override;
    void applyModuleConfiguration(FMutableDictionary* userInfo);
    void loadConfiguredModules();
    // The configuration file to read, after the command line was scanned (null: none).
    FString* chooseConfigurationFile(FString* commandLineFile);
    void reportUnknownKeys();
    // "-t": the configuration's problems on standard error, nothing started; the exit status.
    int checkConfigurationOnly(FString* configurationFile, bool fileNamed);
    // The frame's keys with their checks, into gSettings.
    void readFrameSettings(ConfigurationProblems& problems);
    // The loader's view of the keys: the frame's and the program's.
    void readSettings(ConfigurationProblems& problems) override;
    std::vector<const char*> knownKeys() override;
    bool isReloadableKey(FString* key) override;
    std::vector<const char*> guardingKeys() override;

    bool _setSignalHandler;
    std::unique_ptr<FSignalRouter> _signalRouter;
    FRef<FEventLoop> _eventLoop;
    FRef<FTimerQueue> _timerQueue;
    FRef<FModuleHost> _moduleHandler;
    FRef<FMetricsEndpoint> _metricsEndpoint;
    FRef<FServiceStatus> _serviceStatus;
    int _exitStatus = 0;
    bool _unknownKeysReported = false;
    bool _configurationFileUnreadable = false;
    ConfigurationProblems _problems;
    FConfigurationLoader _configuration{*this};
};

// The one application object; null before it is constructed and after it is destroyed.
extern FApplication* gApplication;
// The configuration file's entries; created by run.
extern FConfig* gConfig;

// Called first by the program's entry: the command line and the texts of the service host.
void registerProgram(int argc, char** argv, const char* serviceName, const char* displayName,
                     const char* dependencies);

struct ProgramRegistration {
    int argc = 0;
    char** argv = nullptr;
    const char* serviceName = nullptr;
    const char* displayName = nullptr;
    const char* dependencies = nullptr;
    // The program's short name (registerProgramName); null until given.
    const char* name = nullptr;
};

const ProgramRegistration& registeredProgram();

// The program's short name ("dravel"): its configuration and log directories on a system install
// are named after it. Set by the program's entry.
void registerProgramName(const char* name);
// "-t" on the command line: run checks the configuration and ends without starting anything.
void setConfigurationCheckOnly(bool checkOnly);
// The configuration file read without "-c": the system's (/etc/<name>/<name>.conf) when it exists,
// else "Default.conf" in directory. Autoreleased.
FString* defaultConfigurationFile(FString* directory);

// The registered arguments as FStrings, argument 0 (the program path) first. Made on first use
// and kept for the life of the process.
FMutableArray* processArguments();

#pragma once

#include "foundation/FRef.h"

#include <span>
#include <string>
#include <vector>

class ConfigurationProblems;
class FConfig;
class FString;

// The keys of a program and its frame, as the configuration loader needs to know them; the
// application frame answers for itself and its program.
class ConfigurationKeys {
public:
    // Reads every key the frame and the program read from gConfig into gSettings, defaults first,
    // reporting each value that cannot be taken.
    virtual void readSettings(ConfigurationProblems& problems) = 0;
    // The keys the frame and the program read.
    virtual std::vector<const char*> knownKeys() = 0;
    // Whether a reload applies the key while the program runs.
    virtual bool isReloadableKey(FString* key) = 0;
    // Keys that guard who reaches the program: a line of one that cannot be read whole is refused
    // (ERR0093), so the program neither starts nor reloads on part of such a value.
    virtual std::vector<const char*> guardingKeys() { return {}; }

protected:
    ~ConfigurationKeys() = default;
};

// Loading, checking and reloading the configuration file: what the file holds becomes gConfig,
// each problem of it a line in a ConfigurationProblems, and a reload (SIGHUP) applies what can
// change while the links stay up.
//
// The running configuration is the one the program started on: a reload compares the file with
// it, so a key changed and changed back needs no restart, and a file that cannot be taken (no
// regular file, too large, no key at all) leaves everything as it runs.
class FConfigurationLoader {
public:
    // The frame's keys that guard who reaches the program; the program names its own.
    static constexpr const char* kFrameGuardingKeys[] = {"metricsAddress"};
    // Unknown keys named one line each up to this many; more are one line naming the first ones.
    static constexpr std::size_t kUnknownKeysNamed = 5;
    // Keys needing a restart named in the reload's line; more are counted.
    static constexpr std::size_t kChangedKeysNamed = 5;

    explicit FConfigurationLoader(ConfigurationKeys& keys);
    ~FConfigurationLoader();
    FConfigurationLoader(const FConfigurationLoader&) = delete;
    FConfigurationLoader& operator=(const FConfigurationLoader&) = delete;

    // Reads file into gConfig, which becomes the running configuration; its lines that cannot be
    // read whole go to problems (refused for a guarding key). loadFile's result.
    int load(FString* file, ConfigurationProblems& problems);
    // One line per unknown key of config with the known key nearest to it, or one line for them all
    // when there are many.
    void reportUnknownKeys(FConfig* config, ConfigurationProblems& problems);
    // WRN0062 for a log directory that does not exist (replaced by binDir with fallBack), ERR0063 for
    // one that cannot be written.
    void checkLogDirectory(ConfigurationProblems& problems, bool fallBack);
    // Reads the file again and applies the keys that can change while the program runs; keys that
    // differ from the running configuration otherwise are named as needing a restart (WRN0091).
    void reload();

    // The configuration the program runs on; null before load.
    FConfig* running() const { return _running.get(); }

private:
    // The keys, not applied by a reload, whose values differ between the two (added or removed
    // ones too), separated by ", ", the first few named and the rest counted.
    std::string changedKeys(FConfig* running, FConfig* fresh);

    ConfigurationKeys& _keys;
    FRef<FConfig> _running;
};

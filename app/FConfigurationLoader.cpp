/*
 * Reads the configuration file into gConfig at start and, on a reload, works out which of the
 * file's changes the running program can take. Problems found on the way collect in a
 * ConfigurationProblems: reload writes its own to gSysLog, while load and the two checks add to
 * their caller's. A reload reads the settings into a copy of gSettings first, then moves the
 * reloadable ones into the object already in use. _running stays on the configuration of the last
 * load, while gConfig moves on with each successful reload.
 */
#include "app/FConfigurationLoader.h"

#include "app/ConfigurationProblems.h"
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "platform/Files.h"
#include "platform/SystemError.h"

#include <unordered_set>

namespace {

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The key as lookups compare it.
std::string foldedKey(FString* key) {
    return key->lowercaseString()->cString();
}

// Each key of config's lines once (the first line of a key counts), in file order.
template <class Visit> void forEachKey(FConfig* config, std::unordered_set<std::string>& seen, Visit visit) {
    // The caller owns seen, so two calls that share it visit a key once across both
    // configurations. Entries without a key give null here and are passed over.
    FMutableArray* entries = config->entries();
    for (std::uint32_t i = 0; i < entries->count(); ++i) {
        auto* key = dynamic_cast<FString*>(
            static_cast<FDictionary*>(entries->objectAtIndex(i))->objectForCStringKey("key"));
        if (key != nullptr && seen.insert(foldedKey(key)).second) {
            visit(key);
        }
    }
}

// "a, b, c and 7 more" of the names.
std::string namesOf(const std::vector<FString*>& names, std::size_t named) {
    std::string list;
    // With 7 names and a limit of 5 the result is "a, b, c, d, e and 2 more". No names give an
    // empty string, which reload takes as nothing to report.
    for (std::size_t i = 0; i < names.size() && i < named; ++i) {
        list += (i == 0 ? "" : ", ") + std::string(names[i]->cString());
    }
    if (names.size() > named) {
        list += " and " + std::to_string(names.size() - named) + " more";
    }
    return list;
}

} // namespace

// Only a reference is kept, so keys must outlive the loader.
FConfigurationLoader::FConfigurationLoader(ConfigurationKeys& keys) : _keys(keys) {}

FConfigurationLoader::~FConfigurationLoader() = default;

int FConfigurationLoader::load(FString* file, ConfigurationProblems& problems) {
    // gConfig must already exist: the file is loaded into that same object. The steps below run
    // whatever the result, which goes back to the caller unchanged.
    int result = gConfig->loadFile(file, &problems);
    refuseGuardingLines(gConfig, _keys.guardingKeys(), problems);
    // Both names share one object until a reload points gConfig at a new one; this reference then
    // keeps the start's values alive for changedKeys.
    _running = FRef<FConfig>::retain(gConfig);
    return result;
}

void FConfigurationLoader::reportUnknownKeys(FConfig* config, ConfigurationProblems& problems) {
    std::vector<const char*> known = _keys.knownKeys();
    // Both sides are folded before they are compared, so a key that differs from a known one only
    // in case is not reported.
    std::unordered_set<std::string> knownFolded;
    for (const char* key : known) {
        knownFolded.insert(foldedKey(text(key)));
    }
    std::vector<FString*> unknown;
    std::unordered_set<std::string> seen;
    forEachKey(config, seen, [&](FString* key) {
        if (knownFolded.count(foldedKey(key)) == 0) {
            unknown.push_back(key);
        }
    });
    const char* file = config->fileName() != nullptr ? config->fileName()->cString() : "(none)";
    // Five unknown keys give five lines, each with its own suggestion; six give one line that
    // names five "and 1 more".
    if (unknown.size() > kUnknownKeysNamed) {
        problems.warning("(WRN0060)Unknown keys in configuration file %s: %s; ignored unless a loaded module "
                         "reads them\n",
                         file, namesOf(unknown, kUnknownKeysNamed).c_str());
        return;
    }
    for (FString* key : unknown) {
        // When no key is near enough the name is empty, and the last three arguments then print
        // nothing, so the line goes without its question.
        std::string nearest = nearestKey(key->cString(), known);
        problems.warning(
            "(WRN0060)Unknown key %s in configuration file %s%s%s%s; ignored unless a loaded module "
            "reads it\n",
            key->cString(), file, nearest.empty() ? "" : " (did you mean ", nearest.c_str(),
            nearest.empty() ? "" : "?)");
    }
}

void FConfigurationLoader::checkLogDirectory(ConfigurationProblems& problems, bool fallBack) {
    // A value that is no string counts as missing, just like an absent key.
    auto* logDir = dynamic_cast<FString*>(gSettings->objectForCStringKey("logDir"));
    auto* binDir = static_cast<FString*>(gSettings->objectForCStringKey("binDir"));
    if (logDir == nullptr || !FLog::directoryExists(logDir->cString())) {
        const char* missing = logDir != nullptr ? logDir->cString() : "<null>";
        const char* instead = binDir != nullptr ? binDir->cString() : "<null>";
        if (fallBack) {
            gLog->log("(ASSERTION FAILED) Invalid logDir %s , setting to bindir %s\n", missing, instead);
        }
        problems.warning("(WRN0062)Invalid logDir %s, writing the log files to %s\n", missing, instead);
        // Without fallBack the setting stays as it was, and no write test follows because the
        // directory does not exist.
        if (!fallBack) {
            return;
        }
        gSettings->setObjectForKey(binDir, text("logDir"));
        logDir = binDir;
    }
    if (logDir == nullptr) {
        return;
    }
    // Tests the directory now in the settings, which after a fallback is binDir. An error of 0
    // means it can be written.
    if (int error = platform::directoryWriteError(logDir->cString()); error != 0) {
        problems.warning("(ERR0063)Cannot write the log files in %s: %s\n", logDir->cString(),
                         platform::systemErrorDescription(error).c_str());
    }
}

void FConfigurationLoader::reload() {
    // Holds its own reference because the name belongs to the old configuration, which may be
    // freed below while the closing log lines still print the name.
    FRef<FString> file = FRef<FString>::retain(gConfig != nullptr ? gConfig->fileName() : nullptr);
    if (!file) {
        gSysLog->log("(ERR0091)Reload asked for (SIGHUP), but no configuration file was read at start; "
                     "nothing changed\n");
        return;
    }
    ConfigurationProblems problems;
    // Loading into a separate object means that a failed read needs no undoing: gConfig and
    // gSettings have not been touched when the function returns early.
    FRef<FConfig> fresh(new FConfig());
    if (fresh->loadFile(file.get(), &problems) != 0) {
        gSysLog->log("(ERR0091)Reload (SIGHUP): could not read configuration file %s: %s; the running "
                     "configuration stays\n",
                     file->cString(), fresh->openFailureText().c_str());
        return;
    }
    // An empty file opens without error, yet taking it would look as if every key had been
    // removed. The line problems are written first, since they may show why no key was found.
    if (!fresh->hasKeys()) {
        problems.writeTo(gSysLog);
        gSysLog->log(
            "(ERR0091)Reload (SIGHUP): configuration file %s holds no key; the running configuration "
            "stays\n",
            file->cString());
        return;
    }
    refuseGuardingLines(fresh.get(), _keys.guardingKeys(), problems);
    // The file's values are read into a copy of the running settings; only the keys that can
    // change while the links stay up are taken over.
    FRef<FMutableDictionary> running = FRef<FMutableDictionary>::retain(gSettings);
    FRef<FMutableDictionary> candidate(new FMutableDictionary());
    FMutableArray* keys = running->allKeys();
    for (std::uint32_t i = 0; i < keys->count(); ++i) {
        auto* key = static_cast<FString*>(keys->objectAtIndex(i));
        candidate->setObjectForKey(running->objectForKey(key), key);
    }
    // Keeps the old configuration alive to the end of this function, past the release of the
    // reference that gConfig held.
    FRef<FConfig> previous = FRef<FConfig>::retain(gConfig);
    // readSettings reads from gConfig and writes to gSettings, so both globals point at the new
    // objects for that call. gSettings must be put back afterwards: the candidate is dropped when
    // this function ends.
    gConfig = fresh.get();
    gSettings = candidate.get();
    _keys.readSettings(problems);
    gSettings = running.get();
    // Goes through the candidate's keys rather than the running ones, so a reloadable key that the
    // settings lacked before is added too.
    keys = candidate->allKeys();
    for (std::uint32_t i = 0; i < keys->count(); ++i) {
        auto* key = static_cast<FString*>(keys->objectAtIndex(i));
        if (_keys.isReloadableKey(key)) {
            running->setObjectForKey(candidate->objectForKey(key), key);
        }
    }
    reportUnknownKeys(fresh.get(), problems);
    // The previous configuration is the base only when load never ran and _running is still null.
    std::string needRestart = changedKeys(_running ? _running.get() : previous.get(), fresh.get());
    // gConfig holds what the file says now (modules read it); the comparison keeps to what runs.
    gConfig = fresh.get();
    // The local reference to the new configuration ends with this function, so the global takes
    // one of its own; the next line gives up the one it had on the old configuration.
    gConfig->retain();
    previous->release();
    problems.writeTo(gSysLog);
    gSysLog->logEvent("Configuration reloaded from %s (SIGHUP): debugLevel %s, logFileMaxSize %s, "
                      "logFileMaxBackups %s, logTimeFormat %s\n",
                      file->cString(), settingText("debugLevel"), settingText("logFileMaxSize"),
                      settingText("logFileMaxBackups"), settingText("logTimeFormat"));
    if (!needRestart.empty()) {
        gSysLog->log("(WRN0091)Reload (SIGHUP): %s changed in %s and take effect only after a restart; the "
                     "running values stay\n",
                     printableText(needRestart).c_str(), file->cString());
    }
}

// The running configuration is walked first and finds changed and removed keys; the fresh one then
// adds only keys not seen before. From a=1, b=2 to a=1, b=3, c=4 the result is "b, c", provided a
// reload applies neither.
std::string FConfigurationLoader::changedKeys(FConfig* running, FConfig* fresh) {
    std::vector<FString*> changed;
    std::unordered_set<std::string> seen;
    for (FConfig* config : {running, fresh}) {
        forEachKey(config, seen, [&](FString* key) {
            if (_keys.isReloadableKey(key)) {
                return;
            }
            FString* old = running->valueForKey(key);
            FString* now = fresh->valueForKey(key);
            // Null on one side means that the key was added or removed, or lost its value.
            if (old == nullptr || now == nullptr || !old->isEqual(now)) {
                changed.push_back(key);
            }
        });
    }
    return namesOf(changed, kChangedKeysNamed);
}

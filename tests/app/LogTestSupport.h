#pragma once

// Support of the tests of log lines, log files and configuration files: a scratch directory, a
// fixed wall clock, settings dictionaries and the global logs of a test.

#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "platform/Clock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>

// 2001-01-01 00:00:01.5 UTC: the time stamp prefix is "1.500000: ".
constexpr std::int64_t kStampMillis = 978307201500;
constexpr const char* kStamp = "1.500000: ";

// The wall clock stands at the given time while the object lives.
class FixedClock {
public:
    explicit FixedClock(std::int64_t millis = kStampMillis) {
        sMillis = millis;
        platform::setWallClockHook(&now);
    }
    ~FixedClock() { platform::setWallClockHook(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    static void set(std::int64_t millis) { sMillis = millis; }

private:
    static std::int64_t now() { return sMillis; }
    static inline std::int64_t sMillis = 0;
};

inline FString* text(const char* value) {
    return FString::stringWithCString(value);
}
inline FNumber* number(int value) {
    return FNumber::numberWithInt(value);
}

// A new settings dictionary with the given pairs in order.
inline FRef<FMutableDictionary> makeSettings(std::initializer_list<std::pair<const char*, FObject*>> pairs) {
    FRef<FMutableDictionary> settings(new FMutableDictionary());
    for (const auto& [key, value] : pairs) {
        settings->setObjectForKey(value, text(key));
    }
    return settings;
}

// Installs the given logs (adopting them) as gLog and gSysLog for the life of the object; the
// previous logs and sink come back afterwards.
class ScopedGlobalLogs {
public:
    ScopedGlobalLogs(FLog* log, FSysLog* sysLog)
        : _savedLog(std::exchange(gLog, log)), _savedSysLog(std::exchange(gSysLog, sysLog)),
          _savedCallback(gLogCallback) {}
    ~ScopedGlobalLogs() {
        FRef<FLog> log(std::exchange(gLog, _savedLog));
        FRef<FSysLog> sysLog(std::exchange(gSysLog, _savedSysLog));
        gLogCallback = _savedCallback;
    }
    ScopedGlobalLogs(const ScopedGlobalLogs&) = delete;
    ScopedGlobalLogs& operator=(const ScopedGlobalLogs&) = delete;

private:
    FLog* _savedLog;
    FSysLog* _savedSysLog;
    FLogCallback _savedCallback;
};

// How often part occurs in text.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class TempDirectory {
public:
    // A fresh directory of its own: a name taken by someone else is skipped.
    TempDirectory() {
        std::random_device random;
        std::error_code error;
        for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "telelink-%08x", static_cast<unsigned>(random()));
            auto candidate = std::filesystem::temp_directory_path() / name;
            if (std::filesystem::create_directory(candidate, error)) {
                _path = candidate.generic_string();
            }
        }
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    // The whole file, or the empty text when it does not exist.
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
    // Names of the entries directly inside the directory.
    std::set<std::string> names() const {
        std::set<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(_path)) {
            result.insert(entry.path().filename().string());
        }
        return result;
    }

private:
    std::string _path;
};

// Settings that put "Trace.log" (key "traceFile") and the system log "Sys.log" into the directory.
inline FRef<FMutableDictionary> logSettingsIn(const TempDirectory& directory) {
    return makeSettings({{"logDir", text(directory.path().c_str())},
                         {"traceFile", text("Trace.log")},
                         {"sysLogFile", text("Sys.log")}});
}

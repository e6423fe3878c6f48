#pragma once

#include "foundation/FDictionary.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdarg>
#include <cstdint>
#include <string>

class FString;

extern "C" {
// An external sink for every log line (installed by a loadable module): the number 0, the log's
// name, the format text and its arguments; 0 means the line was taken.
typedef int (*FLogCallback)(int zero, const char* logName, const char* format, va_list arguments);
}

// The form of a line's time stamp (setting "logTimeFormat"): seconds since 2001-01-01 with six
// decimals, or local time as ISO 8601 with milliseconds and the offset from UTC.
enum class TimeStampForm { seconds, iso8601 };

// A log: lines with an optional time stamp, written to standard output while the log has no file,
// otherwise appended to a file that is opened and closed for every line and rotated by size.
// File name, directory, switch, limits and debug level are read from a settings dictionary.
class FLog : public FObject {
public:
    // Any argument may be null; without settings the log owns an empty dictionary of its own.
    explicit FLog(FMutableDictionary* settings = nullptr, FString* fileKey = nullptr,
                  FString* enableKey = nullptr);

    FString* className() override;
    // "Logfile: <path>", or "<null>" as the path when there is no file.
    FString* description() override;

    // Virtual slots in this order, after the ones of FObject.

    // The single path of every line: switch, sink, file or console.
    virtual bool logWithArguments(bool withTimeStamp, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    virtual bool writeToConsole(bool withTimeStamp, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    virtual bool writeToFile(bool withTimeStamp, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    virtual void rotate();
    // A new string: path with "-last<n>" before its last dot (or at its end).
    virtual FRef<FString> backupFileName(FString* path, int n);
    virtual void removeFile(FString* path);
    virtual void renameFile(FString* from, FString* to);
    // 0 when there is no path or the file cannot be examined.
    virtual std::int64_t fileSize(FString* path);
    // Autoreleased, or null when the log has no file.
    virtual FString* logFilePath();
    virtual int debugLevel();
    virtual bool log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual bool logRaw(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // False, and nothing written, when level is above debugLevel().
    virtual bool logAtLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual bool logRawAtLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Whether a line would be written at all (switch on) and at the given level; callers test
    // these before doing work that only serves a line (a hex dump).
    bool isEnabled() {
        // Asked before nearly every line: the switches are read again only after a change.
        if (_switchesRead != _settings->changeStamp()) {
            readSwitches();
        }
        return _enabled;
    }
    bool isEnabledAtLevel(int level) { return level <= debugLevel() && isEnabled(); }

    FMutableDictionary* settings() const { return _settings.get(); }
    TimeStampForm timeStampForm();

    // The test a log directory passes: the path, without one trailing slash or backslash, exists.
    static bool directoryExists(const char* path);

protected:
    ~FLog() override;

    // What happens to a line whose file cannot be opened.
    enum class Unopened { reportOnStandardError, toConsole, drop };

    // The file output of both log classes. A file is rotated once it holds at least
    // (limit - slackKB) KB.
    bool appendToLogFile(int slackKB, Unopened unopened, bool withTimeStamp, const char* format,
                         va_list arguments) __attribute__((format(printf, 5, 0)));

    // An integer setting: an FNumber's value or the number at the start of a text.
    int intSetting(const char* key, int fallback);

private:
    // The settings' value under the file key as text, or "Unknown".
    const char* name();
    // Looks the switch and the debug level up again when the settings changed since.
    void readSwitches();

    FRef<FString> _fileKey;
    FRef<FString> _enableKey;
    std::int32_t _rotationCount = 1;
    FRef<FMutableDictionary> _settings;
    // The switch and the debug level as of the settings' change stamp in _switchesRead; every
    // line asks for them, and a look-up in the settings is a walk through all of them.
    std::uint64_t _switchesRead = UINT64_MAX;
    bool _enabled = true;
    int _debugLevel = 0;
};

// The system log for operator lines: file key "sysLogFile", switch "sysLogEnabled". It rotates at
// the full limit and writes to standard output when its file cannot be opened.
//
// Its coded lines ("(ERR....)", "(WRN....)") also go to standard error, where a supervisor (the
// journal) or the operator's terminal shows them; while the log has no file they go there only.
class FSysLog : public FLog {
public:
    explicit FSysLog(FMutableDictionary* settings = nullptr);

    FString* className() override;
    bool logWithArguments(bool withTimeStamp, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));
    bool writeToConsole(bool withTimeStamp, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));
    bool writeToFile(bool withTimeStamp, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // A line for the operator that is not a fault (a client came or went, the link went up or
    // down, the configuration was read again): written as log writes it, and to standard error as
    // a coded line is, so that the journal tells the story without Sys.log.
    bool logEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The last coded line written, without its line break; empty before the first.
    const std::string& lastCodedLine() const { return _lastCodedLine; }
    // When it was written: wall clock milliseconds since 1970; 0 before the first.
    std::int64_t lastCodedLineMillis() const { return _lastCodedLineMillis; }

protected:
    ~FSysLog() override = default;

private:
    bool isForStandardError(const char* format) const;

    bool _event = false;
    std::string _lastCodedLine;
    std::int64_t _lastCodedLineMillis = 0;
};

// Whether a line is an operator's coded line: its format begins with "(ERR" or "(WRN".
bool isCodedLine(const char* format);

// Appends the formatted text (no time stamp) to the file at path; nothing when path is null or
// the file cannot be opened.
void appendToFile(FString* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Assertions, traces and informational lines.
extern FLog* gLog;
// Coded operator lines ("(ERR....)", "(WRN....)").
extern FSysLog* gSysLog;
// When set, every line of every log goes to this sink instead.
extern FLogCallback gLogCallback;

// A time-stamped line to log, when there is one.
void logIfPresent(FLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A time-stamped line to gLog, when there is one (code that may run before the frame made it).
void logAssertion(const char* format, ...) __attribute__((format(printf, 1, 2)));

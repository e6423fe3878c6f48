/*
 * Turns printf-style calls into log lines and sends each to a callback sink, a file or a standard
 * stream. The member calls that take a format end in logWithArguments, which tests the switch and
 * picks the target; writeLine then does the formatting for console and file. File name, directory
 * and limits are looked up in the settings for each line, so a changed setting takes effect
 * without a restart. FSysLog overrides the routing so that coded lines and events reach standard
 * error too. A va_list can be read only once, so a path that uses the arguments twice copies them
 * first.
 */
#include "foundation/FLog.h"

#include "foundation/FDictionary.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "platform/Clock.h"
#include "platform/Journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Null until a log is set here; logAssertion then drops its lines instead of failing.
FLog* gLog = nullptr;
FSysLog* gSysLog = nullptr;
FLogCallback gLogCallback = nullptr;

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the time stamps.
constexpr std::int64_t kSecondsTo2001 = 978307200;
// Defaults of the settings a log reads.
constexpr int kDefaultMaxSizeKB = 100;
constexpr int kDefaultMaxBackups = 1;
// Above this frame debug level a line for the sink also goes to the file.
constexpr int kSinkAndFileLevel = 9;

// Whole seconds and milliseconds are converted apart and then added: 978307201500 gives 1 + 500 *
// 0.001 = 1.5, printed as "1.500000: ".
double timeStamp(std::int64_t millis) {
    return static_cast<double>(millis / 1000 - kSecondsTo2001) + static_cast<double>(millis % 1000) * 0.001;
}

// "2026-12-16T21:40:03.120+01:00: ": local time with milliseconds and the offset from UTC.
int writeIsoTimeStamp(std::FILE* stream, std::int64_t millis) {
    platform::LocalTime local = platform::localTimeOf(millis / 1000);
    int offset = local.utcOffsetMinutes;
    // The sign is split off first, because / and % of a negative offset would print negative hours
    // and minutes: -210 becomes '-' and 210, then 03:30.
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    return std::fprintf(stream, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d: ", local.year, local.month,
                        local.day, local.hour, local.minute, local.second, static_cast<int>(millis % 1000),
                        sign, offset / 60, offset % 60);
}

// Whether the stream is the journal, which stamps every line itself and reads its priority from
// a "<n>" prefix (sd-daemon's levels).
bool isJournal(std::FILE* stream) {
    return (stream == stderr && platform::isJournalStream(platform::StandardStream::error)) ||
           (stream == stdout && platform::isJournalStream(platform::StandardStream::output));
}

// Goes by the start of the format, not by the finished text: 3 is error, 4 warning and 6
// informational.
const char* journalPriority(const char* format) {
    if (std::strncmp(format, "(ERR", 4) == 0) {
        return "<3>";
    }
    return std::strncmp(format, "(WRN", 4) == 0 ? "<4>" : "<6>";
}

// One line to an open stream; false when the output reported an error.
bool writeLine(std::FILE* stream, TimeStampForm form, bool withTimeStamp, const char* format,
               va_list arguments) {
    bool ok = true;
    if (isJournal(stream)) {
        // A line without time stamp may continue one already begun.
        if (withTimeStamp || isCodedLine(format)) {
            ok = std::fputs(journalPriority(format), stream) >= 0;
        }
    } else if (withTimeStamp) {
        std::int64_t millis = platform::wallClockMillis();
        ok = (form == TimeStampForm::iso8601 ? writeIsoTimeStamp(stream, millis)
                                             : std::fprintf(stream, "%f: ", timeStamp(millis))) >= 0;
    }
    // The text is written even when the stamp failed, but the result is true only if both
    // succeeded.
    return std::vfprintf(stream, format, arguments) >= 0 && ok;
}

// The text of a settings value: an FString itself, a number in decimal.
const char* textOf(FObject* value) {
    // The pointer leads into the string that description returns, so use it at once and do not
    // store it.
    return value->description()->cString();
}

std::filesystem::path pathOf(FString* path) {
    return std::filesystem::path(std::string(path->bytes(), path->length()));
}

} // namespace

// Without settings the log makes its own dictionary, so _settings is never null and the look-ups
// need no test for it.
FLog::FLog(FMutableDictionary* settings, FString* fileKey, FString* enableKey)
    : _fileKey(FRef<FString>::retain(fileKey)), _enableKey(FRef<FString>::retain(enableKey)),
      _settings(settings != nullptr ? FRef<FMutableDictionary>::retain(settings)
                                    : FRef<FMutableDictionary>(new FMutableDictionary())) {}

FLog::~FLog() = default;

FString* FLog::className() {
    return checkedClassName("FLog");
}

FString* FLog::description() {
    if (!isValid()) {
        return FObject::description();
    }
    FString* path = logFilePath();
    return FString::stringWithFormat("Logfile: %s", path != nullptr ? path->cString() : "<null>");
}

bool FLog::logWithArguments(bool withTimeStamp, const char* format, va_list arguments) {
    // A line held back by the switch counts as success; false from here means that the output
    // failed or the sink refused the line.
    if (!isEnabled()) {
        return true;
    }
    if (gLogCallback == nullptr) {
        if (logFilePath() != nullptr) {
            return writeToFile(withTimeStamp, format, arguments);
        }
        return writeToConsole(withTimeStamp, format, arguments);
    }
    // This level comes from settingValue, not from the log's own debugLevel(). At 9 the line goes
    // to the sink alone, at 10 to the file as well.
    FObject* frameLevel = settingValue("debugLevel");
    if (frameLevel != nullptr && intValueOf(frameLevel) > kSinkAndFileLevel) {
        // The sink still has to read the arguments after the file output has used them, hence the
        // copy. The file's result is ignored; the sink's answer decides.
        va_list copy;
        va_copy(copy, arguments);
        writeToFile(withTimeStamp, format, copy);
        va_end(copy);
    }
    // The sink gets the bare format and arguments and is not told whether a time stamp was wanted.
    return gLogCallback(0, name(), format, arguments) == 0;
}

bool FLog::writeToConsole(bool withTimeStamp, const char* format, va_list arguments) {
    bool ok = writeLine(stdout, timeStampForm(), withTimeStamp, format, arguments);
    // Programs under a supervisor or a test read standard output as it comes.
    return std::fflush(stdout) == 0 && ok;
}

// The slack of 1 KB makes a plain log rotate early: with the default limit of 100 it does so once
// the file holds 99 * 1024 = 101376 bytes.
bool FLog::writeToFile(bool withTimeStamp, const char* format, va_list arguments) {
    return appendToLogFile(1, Unopened::reportOnStandardError, withTimeStamp, format, arguments);
}

bool FLog::appendToLogFile(int slackKB, Unopened unopened, bool withTimeStamp, const char* format,
                           va_list arguments) {
    int limit = intSetting("logFileMaxSize", kDefaultMaxSizeKB);
    FString* path = logFilePath();
    if (path == nullptr) {
        return false;
    }
    // A limit of 0 or less turns rotation off. The test comes before the file is opened, so the
    // line that finds the file full becomes the first of the new one. Widening before the
    // multiplication keeps large limits from overflowing an int.
    if (limit > 0 && fileSize(path) >= static_cast<std::int64_t>(limit - slackKB) * 1024) {
        rotate();
    }
    const char* file = path->cString();
    std::FILE* stream = std::fopen(file, "ab");
    if (stream == nullptr) {
        if (unopened == Unopened::toConsole) {
            return writeToConsole(withTimeStamp, format, arguments);
        }
        if (unopened == Unopened::drop) {
            return false;
        }
        // Goes straight to standard error, since the log's own file is what has just failed.
        std::fprintf(stderr,
                     "ERROR: Could not write to file %s. Check if directory exists and is writable.\n", file);
        return false;
    }
    bool ok = writeLine(stream, timeStampForm(), withTimeStamp, format, arguments);
    // Buffered text may reach the disk only on closing, so a full disk can show up first in
    // fclose. It stands on the left so that the stream is closed even after a failed write.
    return std::fclose(stream) == 0 && ok;
}

void FLog::rotate() {
    int backups = intSetting("logFileMaxBackups", kDefaultMaxBackups);
    FString* path = logFilePath();
    if (path == nullptr) {
        return;
    }
    // With no backups wanted the file is simply deleted, and the next line creates it again.
    if (backups == 0) {
        removeFile(path);
        return;
    }
    if (_rotationCount == backups) {
        removeFile(backupFileName(path, backups).get());
        _rotationCount = 0;
    }
    // Works from the highest number down: with 3 backups, -last2 becomes -last3, then -last1
    // becomes -last2. The other way round, -last1 would overwrite -last2 before that had moved on.
    for (int n = backups; n >= 2; --n) {
        renameFile(backupFileName(path, n - 1).get(), backupFileName(path, n).get());
    }
    renameFile(path, backupFileName(path, 1).get());
    // The count stays between 1 and backups. If the setting was lowered meanwhile, say from 5 to 2
    // with the count at 4, it goes to 5, exceeds 2 and starts again at 1.
    if (++_rotationCount > backups) {
        _rotationCount = 1;
    }
}

// For n = 2, "/var/log.d/Sys.log" becomes "/var/log.d/Sys-last2.log", and "/var/log.d/Sys" becomes
// "/var/log.d/Sys-last2", because its only dot lies before the file name.
FRef<FString> FLog::backupFileName(FString* path, int n) {
    std::string_view text(path->bytes(), path->length());
    // Only a dot of the file name counts: one in a directory name would put the backup into a
    // directory that does not exist, and the log would never rotate.
    std::size_t nameStart = text.find_last_of("/\\");
    nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
    std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot < nameStart) {
        dot = text.size();
    }
    FRef<FMutableString> name(new FMutableString(text.data(), static_cast<std::uint32_t>(dot)));
    name->appendString(FString::stringWithFormat("-last%d", n));
    name->appendBytes(text.data() + dot, static_cast<std::uint32_t>(text.size() - dot));
    return name;
}

void FLog::removeFile(FString* path) {
    if (path != nullptr) {
        // A file that is not there is normal here, so errors are swallowed; the error_code form
        // also keeps the call from throwing for them.
        std::error_code ignored;
        std::filesystem::remove(pathOf(path), ignored);
    }
}

void FLog::renameFile(FString* from, FString* to) {
    if (from != nullptr && to != nullptr) {
        // Replaces an existing target, as a rotation expects.
        std::error_code ignored;
        // Until enough rotations have happened the higher backups do not exist yet, and those
        // renames fail without consequence.
        std::filesystem::rename(pathOf(from), pathOf(to), ignored);
    }
}

std::int64_t FLog::fileSize(FString* path) {
    if (path == nullptr) {
        return 0;
    }
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(pathOf(path), error);
    // A log file not yet created counts as empty.
    return error ? 0 : static_cast<std::int64_t>(size);
}

// A file needs both a name under the file key and a "logDir" setting; if either is missing the
// result is null, which sends lines to the console.
FString* FLog::logFilePath() {
    if (_fileKey.get() == nullptr) {
        return nullptr;
    }
    FObject* fileName = _settings->objectForKey(_fileKey.get());
    FObject* logDir = _settings->objectForCStringKey("logDir");
    if (fileName == nullptr || logDir == nullptr) {
        return nullptr;
    }
    const char* directory = textOf(logDir);
    // The directory is tested on every call, so lines move to binDir while logDir is missing and
    // back once it exists.
    if (!directoryExists(directory)) {
        FObject* binDir = _settings->objectForCStringKey("binDir");
        directory = binDir != nullptr ? textOf(binDir) : "";
    }
    return FString::stringWithFormat("%s/%s", directory, textOf(fileName));
}

TimeStampForm FLog::timeStampForm() {
    FObject* value = _settings->objectForCStringKey("logTimeFormat");
    return value != nullptr && value->description()->isEqualToCString("iso8601") ? TimeStampForm::iso8601
                                                                                 : TimeStampForm::seconds;
}

int FLog::debugLevel() {
    readSwitches();
    return _debugLevel;
}

void FLog::readSwitches() {
    // debugLevel calls this without looking at the stamp first, so the test is needed here as well
    // as in isEnabled.
    if (_switchesRead == _settings->changeStamp()) {
        return;
    }
    _switchesRead = _settings->changeStamp();
    _debugLevel = intSetting("debugLevel", 0);
    FObject* value = _enableKey.get() != nullptr ? _settings->objectForKey(_enableKey.get()) : nullptr;
    // A missing switch means on, but one that is present must be exactly 1: 0 and 2 both turn the
    // log off.
    _enabled = value == nullptr || intValueOf(value) == 1;
}

bool FLog::log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool result = logWithArguments(true, format, arguments);
    va_end(arguments);
    return result;
}

bool FLog::logRaw(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool result = logWithArguments(false, format, arguments);
    va_end(arguments);
    return result;
}

bool FLog::logAtLevel(int level, const char* format, ...) {
    // With the default debug level of 0, level 0 passes and level 1 does not. The false for a
    // level too high differs from a log switched off, which answers true.
    if (level > debugLevel()) {
        return false;
    }
    va_list arguments;
    va_start(arguments, format);
    bool result = logWithArguments(true, format, arguments);
    va_end(arguments);
    return result;
}

bool FLog::logRawAtLevel(int level, const char* format, ...) {
    if (level > debugLevel()) {
        return false;
    }
    va_list arguments;
    va_start(arguments, format);
    bool result = logWithArguments(false, format, arguments);
    va_end(arguments);
    return result;
}

bool FLog::directoryExists(const char* path) {
    std::string examined(path);
    // "/var/log/" is examined as "/var/log", while a lone "/" is kept, since stripping it would
    // leave nothing to test.
    if (examined.size() > 1 && (examined.back() == '/' || examined.back() == '\\')) {
        examined.pop_back();
    }
    std::error_code error;
    // An empty path fails, and so does one that cannot be examined. Anything that exists passes, a
    // plain file too.
    return !examined.empty() && std::filesystem::exists(examined, error);
}

int FLog::intSetting(const char* key, int fallback) {
    FObject* value = _settings->objectForCStringKey(key);
    return value != nullptr ? intValueOf(value) : fallback;
}

const char* FLog::name() {
    FObject* value = _fileKey.get() != nullptr ? _settings->objectForKey(_fileKey.get()) : nullptr;
    return value != nullptr ? textOf(value) : "Unknown";
}

FSysLog::FSysLog(FMutableDictionary* settings)
    : FLog(settings, FString::stringWithCString("sysLogFile"), FString::stringWithCString("sysLogEnabled")) {}

FString* FSysLog::className() {
    return checkedClassName("FSysLog");
}

// With slack 0 and the default limit the file rotates at 102400 bytes. If it cannot be opened, a
// plain line moves to standard output, while a coded line or event returns false although standard
// error has it.
bool FSysLog::writeToFile(bool withTimeStamp, const char* format, va_list arguments) {
    // A line for standard error has reached it already.
    return appendToLogFile(0, isForStandardError(format) ? Unopened::drop : Unopened::toConsole,
                           withTimeStamp, format, arguments);
}

bool FSysLog::logWithArguments(bool withTimeStamp, const char* format, va_list arguments) {
    // A line for the console reaches standard error through writeToConsole; any other gets a copy,
    // also one the log's switch keeps out of its file.
    bool toConsole = isEnabled() && gLogCallback == nullptr && logFilePath() == nullptr;
    // Recorded before the switch is tested, so lastCodedLine also knows lines that a disabled log
    // keeps out of its file.
    if (isCodedLine(format)) {
        char line[256];
        va_list copy;
        va_copy(copy, arguments);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        // The buffer holds at most 255 characters of the line, and the text ends at the first line
        // break: "(ERR1) a\r\n" is kept as "(ERR1) a".
        _lastCodedLine.assign(line, std::strcspn(line, "\r\n"));
        _lastCodedLineMillis = platform::wallClockMillis();
    }
    // With a file configured, a coded line is written here and then again to the file. Without
    // file and sink this step is skipped, or standard error would get the line twice.
    if (isForStandardError(format) && !toConsole) {
        va_list copy;
        va_copy(copy, arguments);
        writeLine(stderr, timeStampForm(), withTimeStamp, format, copy);
        va_end(copy);
    }
    // The base class calls writeToFile and writeToConsole virtually, so it comes back to the
    // overrides of this class.
    return FLog::logWithArguments(withTimeStamp, format, arguments);
}

bool FSysLog::writeToConsole(bool withTimeStamp, const char* format, va_list arguments) {
    if (!isForStandardError(format)) {
        return FLog::writeToConsole(withTimeStamp, format, arguments);
    }
    bool ok = writeLine(stderr, timeStampForm(), withTimeStamp, format, arguments);
    return std::fflush(stderr) == 0 && ok;
}

bool FSysLog::logEvent(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The format does not show that a line is an event, so the flag carries this through the
    // nested calls, which ask isForStandardError several times. It is cleared right after, or
    // later plain lines would go to standard error too.
    _event = true;
    bool result = logWithArguments(true, format, arguments);
    _event = false;
    va_end(arguments);
    return result;
}

bool FSysLog::isForStandardError(const char* format) const {
    return _event || isCodedLine(format);
}

// Only the format counts: "%s" with an argument that begins with "(ERR" is not a coded line.
bool isCodedLine(const char* format) {
    return std::strncmp(format, "(ERR", 4) == 0 || std::strncmp(format, "(WRN", 4) == 0;
}

// Works apart from the logs: no switch, sink or rotation applies, and the caller supplies any line
// break.
void appendToFile(FString* path, const char* format, ...) {
    if (path == nullptr) {
        return;
    }
    std::FILE* stream = std::fopen(path->cString(), "ab");
    if (stream == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
    std::fclose(stream);
}

namespace {
// A function with "..." cannot pass its arguments on to another one, so both callers below hand
// over a va_list. No debug level is tested, and the result is dropped.
void logIfPresentV(FLog* log, const char* format, va_list arguments) {
    if (log != nullptr) {
        log->logWithArguments(true, format, arguments);
    }
}
} // namespace

void logIfPresent(FLog* log, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logIfPresentV(log, format, arguments);
    va_end(arguments);
}

void logAssertion(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logIfPresentV(gLog, format, arguments);
    va_end(arguments);
}

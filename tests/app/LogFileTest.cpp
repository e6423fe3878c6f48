// Logs bound to settings: file name and directory, one open-append-close per line, rotation into
// "-last" backups, files that cannot be opened, appendToFile and the external sink.

#include "app/FApplication.h"
#include "foundation/FLog.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Both logs are used directly here, not through the global pointers. The tests change the shared
// settings after the logs were made and expect the next line to follow, so a log must look its
// settings up at the time of writing.
class LogFileTest : public testing::Test {
protected:
    // The settings point into the scratch directory and both logs hold on to the settings, so the
    // declarations below must stay in this order. The general log has a key that switches it; the
    // system log is given none.
    LogFileTest()
        : settings(logSettingsIn(dir)),
          trace(new FLog(settings.get(), text("traceFile"), text("traceEnabled"))),
          sys(new FSysLog(settings.get())) {}

    // A file of exactly this many bytes.
    void fill(const std::string& name, std::size_t size, char c = 'o') {
        // One repeated letter makes old content easy to tell from a new line, and its length is
        // exactly the size that rotation looks at.
        dir.write(name, std::string(size, c));
    }

    FixedClock clock;
    TempDirectory dir;
    FRef<FMutableDictionary> settings;
    // Both are held as FLog, so the tests reach the system log's behaviour through the same calls
    // as that of the general log.
    FRef<FLog> trace;
    FRef<FLog> sys;
};

// log and logAtLevel put the time stamp in front, logRaw does not. Level 1 lies above the debug
// level in force here, so that line is refused with false and is missing from the file.
TEST_F(LogFileTest, LinesAreAppendedToTheFileInTheLogDirectory) {
    EXPECT_STREQ(trace->logFilePath()->cString(), dir.file("Trace.log").c_str());
    EXPECT_EQ(trace->description()->cString(), "Logfile: " + dir.file("Trace.log"));
    EXPECT_TRUE(trace->log("one %d\n", 1));
    EXPECT_TRUE(trace->logRaw("two\n"));
    EXPECT_TRUE(trace->logAtLevel(0, "three\n"));
    EXPECT_FALSE(trace->logAtLevel(1, "four\n"));
    EXPECT_EQ(dir.read("Trace.log"), std::string(kStamp) + "one 1\ntwo\n" + kStamp + "three\n");
    EXPECT_TRUE(sys->log("(WRN0001)sys\n"));
    EXPECT_EQ(dir.read("Sys.log"), std::string(kStamp) + "(WRN0001)sys\n");
}

TEST_F(LogFileTest, NoFileIsKeptOpenBetweenLines) {
    ASSERT_TRUE(trace->log("first\n"));
    // With a file still held open, the second line could follow the renamed file into Moved.log.
    // Opening by name for each line makes it start a new Trace.log instead, which is what lets
    // rotation work by renaming.
    std::filesystem::rename(dir.file("Trace.log"), dir.file("Moved.log"));
    ASSERT_TRUE(trace->logRaw("second\n"));
    EXPECT_EQ(dir.read("Moved.log"), std::string(kStamp) + "first\n");
    EXPECT_EQ(dir.read("Trace.log"), "second\n");
}

// The log directory is used if it exists, otherwise the program directory, and without that the
// bare "/". A slash is put before the file name in every case, so "/" gives "//Trace.log". No path
// results when the logDir setting or the file name is missing, even if binDir is there.
TEST_F(LogFileTest, DirectoryAndFileNameDecideThePath) {
    std::filesystem::create_directory(dir.file("bin"));
    const struct {
        const char* logDir; // null: missing
        const char* binDir; // null: missing
        const char* name;   // null: missing
        std::string path;   // empty: no file
    } cases[] = {
        {"", "bin", "Trace.log", dir.path() + "/Trace.log"},
        {"/", "bin", "Trace.log", "//Trace.log"},
        {"slash/", "bin", "Trace.log", dir.file("slash/") + "/Trace.log"},
        {"slash\\", "bin", "Trace.log", dir.file("slash\\") + "/Trace.log"},
        {"missing", "bin", "Trace.log", dir.file("bin") + "/Trace.log"},
        {"missing", nullptr, "Trace.log", "/Trace.log"},
        {nullptr, "bin", "Trace.log", ""},
        {"", "bin", nullptr, ""},
    };
    // The directory test ignores one trailing slash or backslash.
    std::filesystem::create_directory(dir.file("slash"));
    for (const auto& c : cases) {
        // Turns a table entry into a setting: null stays null, a leading "/" is taken as it
        // stands, an empty name means the scratch directory, and other names are placed below it.
        auto absolute = [&](const char* name) -> FObject* {
            if (name == nullptr) {
                return nullptr;
            }
            return text(name[0] == '/' ? name : (name[0] == '\0' ? dir.path() : dir.file(name)).c_str());
        };
        FRef<FMutableDictionary> bound = makeSettings({});
        // The null objects of the table stand for a missing key, so they go through the same call
        // as the real directories.
        bound->setObjectForKey(absolute(c.logDir), text("logDir"));
        bound->setObjectForKey(absolute(c.binDir), text("binDir"));
        // The name is a plain C string, so its null has to be caught here before text is called
        // with it.
        if (c.name != nullptr) {
            bound->setObjectForKey(text(c.name), text("traceFile"));
        }
        FRef<FLog> log(new FLog(bound.get(), text("traceFile"), nullptr));
        FString* path = log->logFilePath();
        // A null path is compared as an empty string. The trailing slash or backslash is ignored
        // when the directory is looked for but stays in the path, so "slash/" ends up with two
        // slashes before the file name.
        EXPECT_EQ(path != nullptr ? std::string(path->cString()) : "", c.path)
            << (c.logDir ? c.logDir : "(none)") << " " << (c.binDir ? c.binDir : "(none)");
    }
    // A log that was given no key for its file name has no path, although the settings do hold one
    // under traceFile.
    FRef<FLog> withoutKey(new FLog(settings.get()));
    EXPECT_EQ(withoutKey->logFilePath(), nullptr);
}

TEST_F(LogFileTest, MissingLogDirectoryFallsBackToTheProgramDirectory) {
    std::filesystem::create_directory(dir.file("bin"));
    // The log already exists when the directory changes, so the line must go where the settings
    // point now, not where they pointed when the log was made.
    settings->setObjectForKey(text(dir.file("gone").c_str()), text("logDir"));
    settings->setObjectForKey(text(dir.file("bin").c_str()), text("binDir"));
    EXPECT_TRUE(trace->log("here\n"));
    EXPECT_EQ(dir.read("bin/Trace.log"), std::string(kStamp) + "here\n");
    // A missing log directory is passed over, not created.
    EXPECT_FALSE(dir.exists("gone"));
}

TEST_F(LogFileTest, LogWithoutFileWritesToStandardOutput) {
    // A file name under some other key must not be picked up: the log asks for noSuchKey alone and
    // therefore has no file.
    settings->setObjectForKey(text("Other.log"), text("otherFile"));
    FRef<FLog> unnamed(new FLog(settings.get(), text("noSuchKey"), nullptr));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(unnamed->log("to the console\n"));
    // The console line has the same time stamp as a line in a file, and writing it counts as
    // success.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kStamp) + "to the console\n");
    EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// A switched-off log answers true although it writes nothing, so callers do not take silence for a
// failure. It leaves no empty file behind either, and setting the key to 1 takes effect with the
// next line.
TEST_F(LogFileTest, SwitchedOffLogCreatesNoFile) {
    settings->setObjectForKey(number(0), text("traceEnabled"));
    settings->setObjectForKey(number(0), text("sysLogEnabled"));
    EXPECT_TRUE(trace->log("nothing\n"));
    EXPECT_TRUE(sys->logRaw("nothing\n"));
    EXPECT_EQ(dir.names(), std::set<std::string>{});
    settings->setObjectForKey(number(1), text("traceEnabled"));
    EXPECT_TRUE(trace->logRaw("something\n"));
    EXPECT_EQ(dir.read("Trace.log"), "something\n");
}

// The limit is in units of 1024 bytes, and the two logs rotate at different sizes. With 100, the
// system log rotates from 100 * 1024 = 102400 bytes, the general log already from 99 * 1024 =
// 101376. With 200 the values are 204800 and 203776. Each pair of cases lies one byte below and
// exactly on the limit. A limit of 0 or less switches rotation off.
TEST_F(LogFileTest, RotationThresholdsOfBothLogs) {
    const struct {
        bool system;
        FObject* maxSize; // null: missing (100 KB)
        std::size_t size;
        bool rotated;
    } cases[] = {
        {false, nullptr, 101375, false},     {false, nullptr, 101376, true},
        {true, nullptr, 102399, false},      {true, nullptr, 102400, true},
        {false, number(200), 203775, false}, {false, number(200), 203776, true},
        {true, number(200), 204799, false},  {true, number(200), 204800, true},
        {false, number(-1), 300000, false},  {true, number(0), 300000, false},
        {false, number(0), 300000, false},
    };
    for (const auto& c : cases) {
        // A null in the table is entered as 100, which also overwrites the limit left by the case
        // before.
        settings->setObjectForKey(c.maxSize != nullptr ? c.maxSize : number(100), text("logFileMaxSize"));
        const char* name = c.system ? "Sys.log" : "Trace.log";
        const char* backup = c.system ? "Sys-last1.log" : "Trace-last1.log";
        // A backup from an earlier case would make a later check for a missing backup fail.
        std::remove(dir.file(backup).c_str());
        fill(name, c.size);
        FLog* log = c.system ? sys.get() : trace.get();
        ASSERT_TRUE(log->logRaw("line\n"));
        std::string label = std::string(name) + " at " + std::to_string(c.size);
        if (c.rotated) {
            // The size is looked at before the line is written. The backup thus holds exactly the
            // old bytes, and the new line is the first one of the fresh file.
            EXPECT_EQ(dir.read(name), "line\n") << label;
            EXPECT_EQ(dir.read(backup), std::string(c.size, 'o')) << label;
        } else {
            // Below the limit the line is simply appended, even if that takes the file past it;
            // the next line would then rotate.
            EXPECT_EQ(dir.read(name), std::string(c.size, 'o') + "line\n") << label;
            EXPECT_FALSE(dir.exists(backup)) << label;
        }
    }
}

// Four generations mean three rotations, so with up to two backups the oldest content has to be
// dropped. With 0 backups the full log is discarded and Sys.log alone remains.
TEST_F(LogFileTest, EveryRotationKeepsTheConfiguredNumberOfBackups) {
    const struct {
        int maxBackups; // -1: missing (1)
        std::set<std::string> files;
        const char* last1;
        const char* last2;
    } cases[] = {
        {0, {"Sys.log"}, nullptr, nullptr},
        {-1, {"Sys.log", "Sys-last1.log"}, "g3", nullptr},
        {1, {"Sys.log", "Sys-last1.log"}, "g3", nullptr},
        {2, {"Sys.log", "Sys-last1.log", "Sys-last2.log"}, "g3", "g2"},
        {3, {"Sys.log", "Sys-last1.log", "Sys-last2.log", "Sys-last3.log"}, "g3", "g2"},
    };
    for (const auto& c : cases) {
        // Each case has a directory of its own, so names() lists just the files that this number
        // of backups leaves.
        TempDirectory scratch;
        FRef<FMutableDictionary> bound =
            makeSettings({{"logDir", text(scratch.path().c_str())}, {"sysLogFile", text("Sys.log")}});
        // For -1 the key is left out, and the result must equal that of the case with 1.
        if (c.maxBackups >= 0) {
            bound->setObjectForKey(number(c.maxBackups), text("logFileMaxBackups"));
        }
        FRef<FLog> log(new FSysLog(bound.get()));
        // Four generations of full logs, each rotated away by the first line of the next.
        for (const char* generation : {"g1", "g2", "g3", "g4"}) {
            // There is no file before g1. Later on, the padding brings the log to 102402 bytes,
            // above the system log's limit, so the next line rotates it.
            if (scratch.exists("Sys.log")) {
                scratch.write("Sys.log", scratch.read("Sys.log") + std::string(102400, '.'));
            }
            // Trace for two backups: writing g2 moves g1 to last1, writing g3 moves g1 to last2
            // and g2 to last1, and writing g4 drops g1. That leaves g3 in last1 and g2 in last2,
            // so the lowest number is the newest backup.
            ASSERT_TRUE(log->logRaw("%s", generation));
        }
        std::string label = "logFileMaxBackups " + std::to_string(c.maxBackups);
        EXPECT_EQ(scratch.names(), c.files) << label;
        EXPECT_EQ(scratch.read("Sys.log"), "g4") << label;
        // A null means that no such backup has content to compare. The list of names has already
        // settled whether the file exists.
        if (c.last1 != nullptr) {
            EXPECT_EQ(scratch.read("Sys-last1.log"), c.last1 + std::string(102400, '.')) << label;
        }
        if (c.last2 != nullptr) {
            EXPECT_EQ(scratch.read("Sys-last2.log"), c.last2 + std::string(102400, '.')) << label;
        }
    }
}

// Only a dot after the last slash counts. "logs.d/Trace" therefore gets its number at the end, and
// "c.tar.gz" gets it before ".gz". A trailing dot stays last, and an empty path gives just the
// suffix.
TEST_F(LogFileTest, BackupNamesPutTheNumberBeforeTheLastDot) {
    const struct {
        const char* path;
        int n;
        const char* backup;
    } cases[] = {
        {"logs/Sys.log", 1, "logs/Sys-last1.log"},
        {"logs/Sys.log", 12, "logs/Sys-last12.log"},
        {"logs/Trace", 1, "logs/Trace-last1"},
        {"logs/Trace", 2, "logs/Trace-last2"},
        {"logs.d/Trace", 1, "logs.d/Trace-last1"},
        {"a.b/c.tar.gz", 3, "a.b/c.tar-last3.gz"},
        {"Trace.", 1, "Trace-last1."},
        {"", 1, "-last1"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(trace->backupFileName(text(c.path), c.n)->cString(), c.backup);
    }
}

TEST_F(LogFileTest, FileWithoutDotInADottedDirectoryRotatesBesideTheLog) {
    std::filesystem::create_directory(dir.file("logs.d"));
    FRef<FMutableDictionary> bound =
        makeSettings({{"logDir", text(dir.file("logs.d").c_str())}, {"traceFile", text("Trace")}});
    FRef<FLog> log(new FLog(bound.get(), text("traceFile"), nullptr));
    // This is the size at which the general log rotates with a limit of 100, so the next line
    // moves the file away.
    fill("logs.d/Trace", 101376);
    EXPECT_TRUE(log->logRaw("new\n"));
    EXPECT_EQ(dir.read("logs.d/Trace"), "new\n");
    EXPECT_EQ(dir.read("logs.d/Trace-last1"), std::string(101376, 'o'));
    // Splitting at the dot of the directory would give a path in "logs-last1.d" instead. The
    // listing shows that nothing appeared outside logs.d.
    EXPECT_EQ(dir.names(), std::set<std::string>{"logs.d"});
}

// A size of 0 stands for an empty file as well as for a null path, a missing file or a directory.
// Rotation can thus ask for the size before the log exists.
TEST_F(LogFileTest, FileOperationSlots) {
    FString* path = text(dir.file("f.txt").c_str());
    EXPECT_EQ(trace->fileSize(path), 0);
    EXPECT_EQ(trace->fileSize(nullptr), 0);
    EXPECT_EQ(trace->fileSize(text(dir.path().c_str())), 0);
    fill("f.txt", 1234);
    EXPECT_EQ(trace->fileSize(path), 1234);

    FString* moved = text(dir.file("g.txt").c_str());
    // A null on either side makes the rename do nothing, so the file is still there under its old
    // name.
    trace->renameFile(path, nullptr);
    trace->renameFile(nullptr, moved);
    EXPECT_EQ(dir.names(), std::set<std::string>{"f.txt"});
    // The target already exists with one byte. The rename must replace it, and the size of 1234
    // afterwards proves that the content came from the source.
    fill("g.txt", 1);
    trace->renameFile(path, moved);
    EXPECT_EQ(dir.names(), std::set<std::string>{"g.txt"});
    EXPECT_EQ(trace->fileSize(moved), 1234);
    trace->renameFile(path, moved); // the source is gone: ignored

    // Removing a null path or a file that is already gone is ignored, so a rotation need not check
    // first which backups exist.
    trace->removeFile(nullptr);
    trace->removeFile(path);
    trace->removeFile(moved);
    EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// The two logs differ when their file cannot be opened. The general log answers false and reports
// the path on standard error, while the line is lost. The system log writes the line to standard
// output and answers true.
TEST_F(LogFileTest, UnopenableFileLosesTheLineOfTheGeneralLogAndGoesToTheConsoleForTheSystemLog) {
    settings->setObjectForKey(text("nowhere/Trace.log"), text("traceFile"));
    settings->setObjectForKey(text("nowhere/Sys.log"), text("sysLogFile"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(trace->log("lost %d\n", 1));
    EXPECT_TRUE(sys->log("kept %d\n", 2));
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kStamp) + "kept 2\n");
    // The comparison is exact, so it also shows that the system log adds no complaint of its own
    // about its file.
    EXPECT_EQ(error, "ERROR: Could not write to file " + dir.file("nowhere/Trace.log") +
                         ". Check if directory exists and is writable.\n");
    // The log goes on once the file can be written.
    std::filesystem::create_directory(dir.file("nowhere"));
    // No failure is remembered: the file is tried again for each line, so creating the directory
    // is enough.
    EXPECT_TRUE(trace->logRaw("found\n"));
    EXPECT_EQ(dir.read("nowhere/Trace.log"), "found\n");
}

// Coded lines of the system log reach standard error once, whatever else takes them: a copy
// beside the file, instead of standard output while there is no file or it cannot be written.
TEST_F(LogFileTest, CodedSystemLogLinesReachStandardErrorOnce) {
    const struct {
        const char* name;
        const char* sysLogFile; // null: no file
        const char* format;
        bool inFile;
        bool onStdout;
        bool onStderr;
    } cases[] = {
        {"coded, file", "Sys.log", "(ERR0001)e %d\n", true, false, true},
        {"warning, file", "Sys.log", "(WRN0001)w %d\n", true, false, true},
        {"plain, file", "Sys.log", "plain %d\n", true, false, false},
        {"coded, no file", nullptr, "(ERR0001)e %d\n", false, false, true},
        {"plain, no file", nullptr, "plain %d\n", false, true, false},
        {"coded, file not writable", "nowhere/Sys.log", "(WRN0001)w %d\n", false, false, true},
        {"plain, file not writable", "nowhere/Sys.log", "plain %d\n", false, true, false},
    };
    for (const auto& c : cases) {
        // The scratch directory is shared by all cases, and a line left from the case before would
        // spoil the check of those that expect no file.
        std::filesystem::remove(dir.file("Sys.log"));
        FRef<FMutableDictionary> own = makeSettings({{"logDir", text(dir.path().c_str())}});
        if (c.sysLogFile != nullptr) {
            own->setObjectForKey(text(c.sysLogFile), text("sysLogFile"));
        }
        FRef<FSysLog> log(new FSysLog(own.get()));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Each format takes one int, so a single call serves all cases. The code in brackets at
        // the start of the line is what separates coded from plain lines.
        log->log(c.format, 7);
        std::string error = testing::internal::GetCapturedStderr();
        std::string output = testing::internal::GetCapturedStdout();
        char line[64];
        // The expected line is formatted from the same format and number, so the table need not
        // repeat the finished text.
        std::snprintf(line, sizeof line, c.format, 7);
        const std::string expected = std::string(kStamp) + line;
        // All three places are compared in full, so a second copy in one of them fails as surely
        // as a missing one. A coded line without a usable file, for example, must be on standard
        // error once and leave standard output empty.
        EXPECT_EQ(dir.read("Sys.log"), c.inFile ? expected : "") << c.name;
        EXPECT_EQ(output, c.onStdout ? expected : "") << c.name;
        EXPECT_EQ(error, c.onStderr ? expected : "") << c.name;
    }
}

// Lines go to the given path exactly as formatted, with neither settings nor a log involved. A
// null path and a path in a missing directory are both ignored, and the directory is not created.
TEST_F(LogFileTest, AppendToFileWritesWithoutTimeStamp) {
    FString* path = text(dir.file("Performance.log").c_str());
    appendToFile(path, "%s=%d\n", "a", 1);
    appendToFile(path, "%s=%d\n", "b", 2);
    appendToFile(nullptr, "ignored\n");
    appendToFile(text(dir.file("nowhere/x.log").c_str()), "ignored\n");
    EXPECT_EQ(dir.read("Performance.log"), "a=1\nb=2\n");
    EXPECT_EQ(dir.names(), std::set<std::string>{"Performance.log"});
}

// What the external sink received, one record per call.
struct SinkCall {
    // The first argument the sink is called with. The expected records hold 0 for it each time.
    int zero;
    std::string name;
    std::string format;
    std::string line;
    // Compares member by member, which lets the tests compare whole lists of calls at once.
    bool operator==(const SinkCall&) const = default;
};
// The sink is a plain function and cannot reach the fixture, so its records and its result live in
// globals. The LogSinkTest constructor resets both, or calls from one test would show up in the
// next.
std::vector<SinkCall> gSinkCalls;
// With 0 the sink accepts the line. Another value makes the logging call answer false.
int gSinkResult = 0;

int recordingSink(int zero, const char* logName, const char* format, va_list arguments) {
    char line[256];
    // The arguments are valid only during the call, so the line is formatted here and kept as a
    // string. Text beyond 255 characters would be cut off.
    std::vsnprintf(line, sizeof line, format, arguments);
    gSinkCalls.push_back({zero, logName, format, line});
    return gSinkResult;
}

// A sink installed and the frame settings in place for the life of the fixture.
class LogSinkTest : public LogFileTest {
protected:
    // The exchange needs frameSettings to exist already, so that member must be declared before
    // savedSettings. logs comes before both and takes over the current sink before the body
    // installs the recording one.
    LogSinkTest() : logs(nullptr, nullptr), savedSettings(std::exchange(gSettings, frameSettings.get())) {
        gLogCallback = &recordingSink;
        gSinkCalls.clear();
        gSinkResult = 0;
    }
    // This body runs before the members are destroyed, so gSettings is back on the earlier
    // settings by the time frameSettings lets go of its dictionary.
    ~LogSinkTest() override { gSettings = savedSettings; }

    ScopedGlobalLogs logs; // brings the previous sink back
    FRef<FMutableDictionary> frameSettings = makeSettings({});
    FMutableDictionary* savedSettings;
};

// The sink gets the format untouched and the arguments beside it, without a time stamp even for
// log. The name is the file name from the settings, not the path, or "Unknown" for a log without
// settings. A line above the debug level is refused before the sink is asked, so there are four
// records for five calls.
TEST_F(LogSinkTest, SinkReceivesTheLinesInsteadOfFileAndConsole) {
    FRef<FLog> console(new FLog());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(trace->log("a %d\n", 1));
    EXPECT_TRUE(sys->logRaw("(ERR0001)b %s\n", "x"));
    EXPECT_TRUE(console->logAtLevel(0, "c\n"));
    EXPECT_FALSE(console->logAtLevel(1, "above the level\n"));
    // A refused line is still recorded by the sink, but it does not fall back to the file or the
    // console: the call just answers false.
    gSinkResult = 5;
    EXPECT_FALSE(trace->logRaw("refused\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gSinkCalls, (std::vector<SinkCall>{
                              {0, "Trace.log", "a %d\n", "a 1\n"},
                              {0, "Sys.log", "(ERR0001)b %s\n", "(ERR0001)b x\n"},
                              {0, "Unknown", "c\n", "c\n"},
                              {0, "Trace.log", "refused\n", "refused\n"},
                          }));
    EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// The switch is checked before the sink, and the call answers true as it does without one.
TEST_F(LogSinkTest, SwitchedOffLogDoesNotReachTheSink) {
    settings->setObjectForKey(number(0), text("traceEnabled"));
    EXPECT_TRUE(trace->log("nothing\n"));
    EXPECT_TRUE(gSinkCalls.empty());
}

// The debug level in gSettings must be at least 10 for the file to be written as well: 9 gives the
// sink alone, 10 and 12 give both. Without the level, or with no frame settings at all, the sink
// alone gets the line.
TEST_F(LogSinkTest, FrameDebugLevelAboveNineAlsoWritesTheFile) {
    const struct {
        FObject* frameLevel; // null: missing
        bool frameSettings;
        bool toFile;
    } cases[] = {
        {nullptr, true, false},   {number(9), true, false},   {number(10), true, true},
        {number(12), true, true}, {number(10), false, false},
    };
    // The log's own debug level does not decide this.
    settings->setObjectForKey(number(10), text("debugLevel"));
    for (const auto& c : cases) {
        std::remove(dir.file("Trace.log").c_str());
        gSinkCalls.clear();
        FRef<FMutableDictionary> frame = makeSettings({});
        frame->setObjectForKey(c.frameLevel, text("debugLevel"));
        // A null pointer here stands for a frame without settings. The level of 10 in the case's
        // own dictionary is then out of reach and must not count.
        gSettings = c.frameSettings ? frame.get() : nullptr;
        EXPECT_TRUE(trace->log("line %d %s\n", 42, "text"));
        EXPECT_EQ(gSinkCalls, (std::vector<SinkCall>{{0, "Trace.log", "line %d %s\n", "line 42 text\n"}}));
        // The arguments are formatted twice, once by the sink and once for the file. The second
        // pass must still find 42 and "text", so the sink must not use up the arguments the file
        // needs. The stamp appears in the file alone.
        EXPECT_EQ(dir.read("Trace.log"), c.toFile ? std::string(kStamp) + "line 42 text\n" : "");
    }
}

} // namespace

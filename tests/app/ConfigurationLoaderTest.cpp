// Loading and reloading the configuration file: a reload takes only a regular file with keys,
// applies what may change at once, and compares the rest with what runs, not with the file read
// last. Sys.log is a file in a scratch directory.

#include "app/ConfigurationProblems.h"
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "app/FConfigurationLoader.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "platform/SystemError.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#endif

namespace {

// What the system reports for a file that is not there.
#ifdef _WIN32
constexpr int kNoSuchFile = ERROR_FILE_NOT_FOUND;
#else
constexpr int kNoSuchFile = ENOENT;
#endif

// A program with one key a reload applies (debugLevel) and one it does not (port).
class TwoKeys : public ConfigurationKeys {
public:
    void readSettings(ConfigurationProblems& problems) override {
        readNumberSetting(problems, "debugLevel", {[](int value) { return value >= 0; }, "0 or more"});
        readNumberSetting(problems, "port", kPortRule);
    }
    std::vector<const char*> knownKeys() override { return {"debugLevel", "port", "cstaClientAllow"}; }
    bool isReloadableKey(FString* key) override { return key->isEqualToCString("debugLevel"); }
};

class ConfigurationLoaderTest : public testing::Test {
protected:
    ConfigurationLoaderTest()
        : settings(logSettingsIn(dir)),
          logs(new FLog(settings.get(), text("traceFile"), nullptr), new FSysLog(settings.get())) {
        _savedSettings = std::exchange(gSettings, settings.get());
        _savedConfig = std::exchange(gConfig, new FConfig());
    }

    ~ConfigurationLoaderTest() override {
        gConfig->release();
        gConfig = _savedConfig;
        gSettings = _savedSettings;
    }

    // Starts on the file's text: what load and the program's reading leave.
    void start(const std::string& content) {
        dir.write("test.conf", content);
        ConfigurationProblems problems;
        ASSERT_EQ(loader.load(text(dir.file("test.conf").c_str()), problems), 0);
        keys.readSettings(problems);
        problems.writeTo(gSysLog);
    }

    // Sys.log's lines since the last call.
    std::string newLines() {
        std::string all = dir.read("Sys.log");
        std::string fresh = all.substr(_seen);
        _seen = all.size();
        return fresh;
    }

    std::string setting(const char* key) { return settingText(key); }

    FixedClock clock;
    TempDirectory dir;
    FRef<FMutableDictionary> settings;
    ScopedGlobalLogs logs;
    TwoKeys keys;
    FConfigurationLoader loader{keys};

private:
    FMutableDictionary* _savedSettings = nullptr;
    FConfig* _savedConfig = nullptr;
    std::size_t _seen = 0;
};

// What stands in the file's place: each is refused with its line, and nothing that runs changes.
TEST_F(ConfigurationLoaderTest, AReloadRefusesWhatIsNoUsableFileAndKeepsTheRunningValues) {
    const std::string file = dir.file("test.conf");
    struct Case {
        const char* what;
        std::function<void()> put;
        std::string line;
    };
    std::vector<Case> cases = {
        {"a directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(file)); },
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file +
             ": it is not a regular file (a directory, a FIFO or a device); the running configuration "
             "stays\n"},
        {"no file", [] {},
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file + ": " +
             platform::systemErrorDescription(kNoSuchFile) + "; the running configuration stays\n"},
        {"an empty file", [&] { dir.write("test.conf", ""); },
         "(ERR0091)Reload (SIGHUP): configuration file " + file +
             " holds no key; the running configuration "
             "stays\n"},
        {"comments only", [&] { dir.write("test.conf", "# debugLevel 9\n\n"); },
         "(ERR0091)Reload (SIGHUP): configuration file " + file +
             " holds no key; the running configuration "
             "stays\n"},
        {"a file too large", [&] { dir.write("test.conf", std::string(FConfig::kMaxFileBytes + 1, '#')); },
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file +
             ": it holds 4194305 bytes, "
             "more than the 4194304 a "
             "configuration file may; "
             "the running configuration "
             "stays\n"},
    };
#ifndef _WIN32
    cases.push_back(
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file +
             ": it is not a regular file (a directory, a FIFO or a device); the running configuration "
             "stays\n"});
#endif
    for (const auto& c : cases) {
        std::filesystem::remove_all(file);
        start("debugLevel 3\nport 7\n");
        FConfig* running = gConfig;
        newLines();
        std::filesystem::remove_all(file);
        c.put();
        loader.reload();
        EXPECT_EQ(newLines(), std::string(kStamp) + c.line) << c.what;
        EXPECT_EQ(setting("debugLevel"), "3") << c.what;
        EXPECT_EQ(setting("port"), "7") << c.what;
        EXPECT_EQ(gConfig, running) << c.what;
        EXPECT_STREQ(gConfig->valueForKey("port")->cString(), "7") << c.what;
    }
    std::filesystem::remove_all(file);
}

// A key changed and changed back needs no restart: the comparison is with what runs.
TEST_F(ConfigurationLoaderTest, RestartNeededComparesWithTheRunningValues) {
    start("debugLevel 3\nport 7\n");
    const std::string file = dir.file("test.conf");
    const struct {
        const char* content;
        const char* debugLevel;
        const char* restartLine; // empty: none
    } steps[] = {
        {"debugLevel 4\nport 8\n", "4", "port changed in "},
        {"debugLevel 5\nport 7\n", "5", ""},
        {"debugLevel 5\n", "5", "port changed in "},
        {"debugLevel 0\nport 7\nPORT 9\n", "0", ""},
    };
    for (const auto& step : steps) {
        dir.write("test.conf", step.content);
        newLines();
        loader.reload();
        std::string lines = newLines();
        EXPECT_EQ(setting("debugLevel"), step.debugLevel) << step.content;
        EXPECT_EQ(setting("port"), "7") << "a running value stays: " << step.content;
        if (*step.restartLine == '\0') {
            EXPECT_EQ(lines.find("(WRN0091)"), std::string::npos) << step.content << lines;
        } else {
            EXPECT_NE(lines.find(std::string("(WRN0091)Reload (SIGHUP): ") + step.restartLine + file),
                      std::string::npos)
                << step.content << lines;
        }
    }
}

// Twenty thousand keys nobody reads: read and compared once each; one line names a few and counts
// the rest, and so does the line of keys needing a restart.
TEST_F(ConfigurationLoaderTest, ManyKeysAreSummarisedInOneLineEach) {
    start("debugLevel 1\nport 7\n");
    std::string content = "debugLevel 2\nport 7\n";
    for (int i = 0; i < 20000; ++i) {
        content += "key" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    dir.write("test.conf", content);
    newLines();
    loader.reload();
    std::string lines = newLines();
    EXPECT_EQ(setting("debugLevel"), "2");
    EXPECT_NE(
        lines.find("(WRN0060)Unknown keys in configuration file " + dir.file("test.conf") +
                   ": key0, key1, key2, key3, key4 and 19995 more; ignored unless a loaded module reads "
                   "them\n"),
        std::string::npos)
        << lines.substr(0, 2000);
    EXPECT_NE(lines.find("(WRN0091)Reload (SIGHUP): key0, key1, key2, key3, key4 and 19995 more changed in "),
              std::string::npos)
        << lines.substr(0, 2000);
    EXPECT_LT(lines.size(), 2000u) << "no line per key";
}

// What the file holds reaches Sys.log only as printable text.
TEST_F(ConfigurationLoaderTest, ValuesFromTheFileAreEscapedInTheLines) {
    start("debugLevel 1\nport 7\n");
    dir.write("test.conf", "debugLevel \"\x1b]0;owned\x07\"\nport 7\n\xff\xfe junk\n");
    newLines();
    loader.reload();
    std::string lines = newLines();
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\xff'), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"\\x1b]0;owned\\x07\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("Unknown key \\xff\\xfe in configuration file"), std::string::npos) << lines;
    EXPECT_EQ(setting("debugLevel"), "1");
}

} // namespace

// Log lines of logs without a file: the console output, the time stamp, levels and the switch.

#include "foundation/FLog.h"
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends one fixed line through FLog and FSysLog and compares what reaches standard output and what
// the call returns. A Call value picks the entry point, call() invokes it, consoleOf() captures
// the output around it, and stamped() says whether a time stamp prefix belongs in the expected
// text. The logs get their settings from small dictionaries, or none at all, and no test sets a
// file name, so lines go to the console. The fixture's fixed clock makes the prefix predictable.
enum class Call { Log, LogRaw, LogAtLevel, LogRawAtLevel };

// The level reaches only the two level calls; the other two ignore it. All four share one format
// and arguments, so the expected text is "line seven 7\n", with or without the prefix.
bool call(FLog* log, Call kind, int level) {
    switch (kind) {
    case Call::Log:
        return log->log("line %s %d\n", "seven", 7);
    case Call::LogRaw:
        return log->logRaw("line %s %d\n", "seven", 7);
    case Call::LogAtLevel:
        return log->logAtLevel(level, "line %s %d\n", "seven", 7);
    case Call::LogRawAtLevel:
        return log->logRawAtLevel(level, "line %s %d\n", "seven", 7);
    }
    return false;
}

bool stamped(Call kind) {
    return kind == Call::Log || kind == Call::LogAtLevel;
}

// The standard output written by one call, and its result.
std::pair<std::string, bool> consoleOf(FLog* log, Call kind, int level = 0) {
    // Google Test allows one capture of standard output at a time, so each capture started here
    // must be ended by GetCapturedStdout() before the next begins. The call's result is stored
    // first because the call has to run inside the capture.
    testing::internal::CaptureStdout();
    bool result = call(log, kind, level);
    return {testing::internal::GetCapturedStdout(), result};
}

class LogTest : public testing::Test {
protected:
    // Google Test builds a new fixture for each test, so the clock starts at kStampMillis again
    // even after a test has moved it with set().
    FixedClock clock;
};

TEST_F(LogTest, LogWithoutSettingsWritesEachCallToStandardOutput) {
    FRef<FLog> plain(new FLog());
    FRef<FLog> system(new FSysLog());
    for (FLog* log : {plain.get(), system.get()}) {
        for (Call kind : {Call::Log, Call::LogRaw, Call::LogAtLevel, Call::LogRawAtLevel}) {
            auto [output, result] = consoleOf(log, kind);
            // consoleOf() passes level 0 by default, which a log without settings lets through, so
            // the two level calls write here as well.
            EXPECT_EQ(output, std::string(stamped(kind) ? kStamp : "") + "line seven 7\n")
                << log->className()->cString() << " call " << static_cast<int>(kind);
            EXPECT_TRUE(result);
        }
    }
}

TEST_F(LogTest, TimeStampCountsSecondsSince2001WithMilliseconds) {
    // The prefix is the milliseconds less 978307200000, shown as seconds with six decimals:
    // 1700000000123 leaves 721692800123, hence "721692800.123000: ". Times before 2001 come out
    // negative.
    const struct {
        std::int64_t millis;
        const char* prefix;
    } cases[] = {
        {978307200000, "0.000000: "},          {978307200001, "0.001000: "},
        {978307201500, "1.500000: "},          {978307199000, "-1.000000: "},
        {1700000000123, "721692800.123000: "}, {978307200999 + 86400000, "86400.999000: "},
    };
    FRef<FLog> log(new FLog());
    for (const auto& c : cases) {
        FixedClock::set(c.millis);
        EXPECT_EQ(consoleOf(log.get(), Call::Log).first, std::string(c.prefix) + "line seven 7\n")
            << c.millis;
    }
}

TEST_F(LogTest, LevelCallsWriteOnlyUpToTheDebugLevel) {
    // Marks the rows where the debugLevel key is left out; it must differ from every debug level
    // in the table. Those rows behave as debug level 0.
    constexpr int kMissing = -100;
    const struct {
        int debugLevel;
        int level;
        bool written;
    } cases[] = {
        {kMissing, 0, true}, {kMissing, 1, false}, {0, 0, true},   {0, 1, false}, {0, -1, true},
        {9, 10, false},      {10, 10, true},       {11, 10, true}, {4, 4, true},  {4, 5, false},
    };
    for (const auto& c : cases) {
        FRef<FMutableDictionary> settings = c.debugLevel == kMissing
                                                ? makeSettings({})
                                                : makeSettings({{"debugLevel", number(c.debugLevel)}});
        FRef<FLog> log(new FLog(settings.get()));
        EXPECT_EQ(log->debugLevel(), c.debugLevel == kMissing ? 0 : c.debugLevel);
        // A line passes when its level is not above the debug level: with 10, level 10 is written,
        // while with 9 it is dropped. Negative levels pass at debug level 0.
        EXPECT_EQ(log->isEnabledAtLevel(c.level), c.written);
        for (Call kind : {Call::LogAtLevel, Call::LogRawAtLevel}) {
            auto [output, result] = consoleOf(log.get(), kind, c.level);
            EXPECT_EQ(result, c.written) << "debugLevel " << c.debugLevel << " level " << c.level;
            EXPECT_EQ(output.empty(), !c.written) << "debugLevel " << c.debugLevel << " level " << c.level;
        }
    }
}

TEST_F(LogTest, SwitchedOffLogWritesNothingAndAnswersTrue) {
    const struct {
        FObject* value; // null: the key is missing
        bool on;
    } cases[] = {
        {nullptr, true}, {number(1), true}, {number(0), false}, {number(2), false}, {text("1"), true},
    };
    for (const auto& c : cases) {
        // Debug level 10 lets the level 0 lines through, so the switch alone decides the outcome.
        FRef<FMutableDictionary> settings = makeSettings({{"debugLevel", number(10)}});
        settings->setObjectForKey(c.value, text("traceEnabled"));
        settings->setObjectForKey(c.value, text("sysLogEnabled"));
        // FLog is told which keys hold its file name and its switch, whereas FSysLog is given only
        // the settings and is switched by "sysLogEnabled". That is why the value is stored under
        // both keys.
        FRef<FLog> plain(new FLog(settings.get(), text("traceFile"), text("traceEnabled")));
        FRef<FLog> system(new FSysLog(settings.get()));
        for (FLog* log : {plain.get(), system.get()}) {
            EXPECT_EQ(log->isEnabled(), c.on);
            EXPECT_EQ(log->isEnabledAtLevel(0), c.on);
            for (Call kind : {Call::Log, Call::LogRaw, Call::LogAtLevel, Call::LogRawAtLevel}) {
                auto [output, result] = consoleOf(log, kind);
                // A switched-off log still answers true; false is the answer for a line whose
                // level is too high.
                EXPECT_TRUE(result);
                EXPECT_EQ(output.empty(), !c.on)
                    << log->className()->cString() << " call " << static_cast<int>(kind);
            }
        }
    }
}

TEST_F(LogTest, LevelTestComesBeforeTheSwitch) {
    FRef<FMutableDictionary> settings = makeSettings({{"sysLogEnabled", number(0)}});
    FRef<FLog> log(new FSysLog(settings.get()));
    // Level 1 exceeds the default debug level 0 and gives false, though the log is off. Level 0
    // passes that test and then meets the switch, which gives true. With the tests in the other
    // order both calls would answer true.
    EXPECT_FALSE(consoleOf(log.get(), Call::LogAtLevel, 1).second);
    EXPECT_TRUE(consoleOf(log.get(), Call::LogAtLevel, 0).second);
}

TEST_F(LogTest, LongLinesAreWrittenWhole) {
    std::string longText(20000, 'x');
    FRef<FLog> log(new FLog());
    testing::internal::CaptureStdout();
    // The number after the 20000 characters shows that neither the end of the line nor the
    // arguments behind a long one are lost.
    EXPECT_TRUE(log->logRaw("%s|%d\n", longText.c_str(), 42));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), longText + "|42\n");
}

TEST_F(LogTest, NamesAndDescriptionOfLogsWithoutFile) {
    FRef<FLog> plain(new FLog());
    FRef<FLog> system(new FSysLog());
    EXPECT_STREQ(plain->className()->cString(), "FLog");
    EXPECT_STREQ(system->className()->cString(), "FSysLog");
    EXPECT_STREQ(plain->description()->cString(), "Logfile: <null>");
    EXPECT_STREQ(system->description()->cString(), "Logfile: <null>");
    EXPECT_EQ(plain->logFilePath(), nullptr);
}

TEST_F(LogTest, LogWithoutSettingsOwnsAnEmptyDictionaryAndBoundLogSharesItsSettings) {
    FRef<FLog> own(new FLog());
    ASSERT_NE(own->settings(), nullptr);
    EXPECT_EQ(own->settings()->allKeys()->count(), 0u);

    FRef<FMutableDictionary> settings = makeSettings({});
    FRef<FLog> bound(new FLog(settings.get()));
    // Compares pointers: the log must hold the very dictionary it was given, since a copy would
    // miss the change made below.
    EXPECT_EQ(bound->settings(), settings.get());
    // Settings changed after construction take effect at the next line.
    EXPECT_FALSE(bound->isEnabledAtLevel(3));
    settings->setObjectForKey(number(3), text("debugLevel"));
    EXPECT_TRUE(bound->isEnabledAtLevel(3));
}

} // namespace

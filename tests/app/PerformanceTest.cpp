// Statistics of FPerformance on a wall clock moved by the test, reported into a scratch log
// directory.

#include "app/FApplication.h"
#include "foundation/FPerformance.h"
#include "tests/app/LogTestSupport.h"
#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// In milliseconds; at() adds its seconds to this value, so the tests can count from 0.
constexpr std::int64_t kStartMillis = 1700000000000;

class PerformanceTest : public PoolDrainingTest {
protected:
    void SetUp() override {
        // The report's directory comes from the global settings, so these are swapped for a
        // dictionary naming the scratch directory. gSettings gets a plain pointer, and _settings
        // has to hold the dictionary for as long as the test runs.
        _settings = makeSettings({{"logDir", text(_logDir.path().c_str())}});
        _savedSettings = std::exchange(gSettings, _settings.get());
    }

    void TearDown() override {
        // Restored while _settings still exists, so the global does not outlive the dictionary it
        // points to. The switch goes back to 0, which means off, so that the next test starts
        // without measuring.
        gSettings = _savedSettings;
        gPerformanceSwitch = 0;
        PoolDrainingTest::TearDown();
    }

    // Seconds after the start of the test's clock.
    static void at(double seconds) {
        // Resolution is one millisecond: 2.375 s becomes 2375 ms, and anything finer is cut off by
        // the cast.
        FixedClock::set(kStartMillis + static_cast<std::int64_t>(seconds * 1000));
    }

    std::string reportText() const { return _logDir.read("Performance.log"); }

    FixedClock _clock{kStartMillis};
    TempDirectory _logDir;
    FRef<FMutableDictionary> _settings;
    FMutableDictionary* _savedSettings = nullptr;
};

TEST_F(PerformanceTest, SwitchedOffNothingIsCountedAndNothingReported) {
    // Relies on the switch being 0. The ticks span 30 s, and none of them may open or close a
    // window.
    FRef<FPerformance> performance(new FPerformance(text("FileHandle"), 2));
    for (double second : {0.0, 1.0, 12.0, 30.0}) {
        at(second);
        performance->tick();
        performance->startSection(0);
        performance->stopSection(0);
    }
    EXPECT_EQ(performance->windowCount(), 0);
    EXPECT_EQ(performance->windows(), 0);
    performance->report();
    EXPECT_FALSE(_logDir.exists("Performance.log"));
}

TEST_F(PerformanceTest, ATickAfterTheWindowClosesItAndOpensTheNext) {
    // The switch is also the window length in seconds. The ticks at 0 s and 1 s share the first
    // window; the one at 12 s closes it with 2 ticks and is itself the first tick of the next.
    gPerformanceSwitch = 10;
    FRef<FPerformance> performance(new FPerformance(text("FileHandle"), 0));
    for (double second : {0.0, 1.0, 12.0}) {
        at(second);
        performance->tick();
    }
    // total() covers finished windows, so the tick at 12 s shows in windowCount() alone.
    EXPECT_EQ(performance->total(), 2);
    EXPECT_EQ(performance->windows(), 1);
    EXPECT_EQ(performance->minPerWindow(), 2);
    EXPECT_EQ(performance->maxPerWindow(), 2);
    EXPECT_EQ(performance->windowCount(), 1);

    performance->report();
    // The running window counts towards the total.
    EXPECT_EQ(reportText(), "FileHandle msgs per 10 sec(s): total 3 loops 1 avrg 3.00 min 2 max 2\n\n");
}

TEST_F(PerformanceTest, WindowsOfDifferentSizesSetMinimumAndMaximum) {
    gPerformanceSwitch = 5;
    FRef<FPerformance> performance(new FPerformance(text("loop"), 0));
    // Windows of 3, 1 and 2 ticks; the tick at 20 s opens a fourth.
    for (double second : {0.0, 1.0, 2.0, 6.0, 12.0, 13.0, 20.0}) {
        at(second);
        performance->tick();
    }
    EXPECT_EQ(performance->windows(), 3);
    EXPECT_EQ(performance->total(), 6);
    EXPECT_EQ(performance->minPerWindow(), 1);
    EXPECT_EQ(performance->maxPerWindow(), 3);
    performance->report();
    // The average is 7 / 3 = 2.33: the running window's tick is in the total but not in the number
    // of loops. Minimum and maximum come from the finished windows.
    EXPECT_EQ(reportText(), "loop msgs per 5 sec(s): total 7 loops 3 avrg 2.33 min 1 max 3\n\n");
}

TEST_F(PerformanceTest, ReportWithoutFinishedWindowOrStoppedSectionShowsTheStartValues) {
    gPerformanceSwitch = 10;
    // A null name is printed as <null>. The one tick stays out of the total because no window has
    // finished, and a section started but never stopped counts no loop.
    FRef<FPerformance> performance(new FPerformance(nullptr, 1));
    at(0);
    performance->tick();
    performance->startSection(0);
    performance->report();
    EXPECT_EQ(reportText(), "<null> msgs per 10 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n"
                            "<null> - 0: loops 0 avrg 0.000000 min 300000.000000 max 0.000000\n\n");
}

TEST_F(PerformanceTest, SectionsTimeEachPassAndIgnoreIndexesBeyondTheirCount) {
    gPerformanceSwitch = 1;
    // Two sections, so 0 and 1 are valid and index 2 is the first one beyond them. Section 0 is
    // never started and keeps its start values.
    FRef<FPerformance> performance(new FPerformance(text("FileHandle"), 2));
    // The passes last 0.5, 0.25 and 0.375 s, 1.125 s together, which gives the average of 0.375
    // over 3 loops.
    const std::pair<double, double> passes[] = {{0.0, 0.5}, {1.0, 1.25}, {2.0, 2.375}};
    for (const auto& [start, stop] : passes) {
        at(start);
        performance->startSection(1);
        performance->startSection(2);
        at(stop);
        performance->stopSection(1);
        performance->stopSection(2);
    }
    performance->report();
    EXPECT_EQ(reportText(), "FileHandle msgs per 1 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n"
                            "FileHandle - 0: loops 0 avrg 0.000000 min 300000.000000 max 0.000000\n"
                            "FileHandle - 1: loops 3 avrg 0.375000 min 0.250000 max 0.500000\n\n");
}

TEST_F(PerformanceTest, ReportsAreAppendedToTheFileInTheLogDirectory) {
    gPerformanceSwitch = 10;
    FRef<FPerformance> first(new FPerformance(text("first"), 0));
    FRef<FPerformance> second(new FPerformance(text("second"), 0));
    first->report();
    second->report();
    EXPECT_EQ(reportText(), "first msgs per 10 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n\n"
                            "second msgs per 10 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n\n");
}

TEST_F(PerformanceTest, AnUnopenableFileLosesTheReportQuietly) {
    gPerformanceSwitch = 10;
    // Changes the dictionary gSettings already points to. The directory named does not exist, and
    // the report must not create it, as the empty listing shows.
    _settings->setObjectForKey(text(_logDir.file("missing").c_str()), text("logDir"));
    FRef<FPerformance> performance(new FPerformance(text("FileHandle"), 0));
    performance->report();
    EXPECT_TRUE(_logDir.names().empty());
}

TEST_F(PerformanceTest, NamesItself) {
    FRef<FPerformance> performance(new FPerformance(text("FileHandle"), 0));
    EXPECT_EQ(textOf(performance->className()), "FPerformance");
    EXPECT_EQ(textOf(performance->description()), "<null>");
}

} // namespace

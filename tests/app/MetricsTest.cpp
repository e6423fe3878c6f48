// The counters registry: the text a scraper reads (HELP and TYPE, labels and their escaping, gauges
// read when written), families of one name from several owners, and the state gauges.

#include "app/FMetrics.h"
#include "events/FEvent.h"
#include "platform/Clock.h"
#include "relay/LinkMetrics.h"
#include "tests/events/EventTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

TEST(Metrics, EveryLivingMetricIsWrittenWithHelpAndTypeInTheOrderMade) {
    // The registry is shared by the whole process, so this holds only while no metric of another
    // test or of static lifetime is alive.
    EXPECT_EQ(metricsExposition(), "");
    FMetric sent("link_frames_sent_total", "Frames sent", MetricType::counter);
    FMetric pending("link_pending_frames", "Frames waiting", MetricType::gauge);
    // Without an argument add counts one, so the two calls make 1 + 2 = 3.
    sent.add();
    sent.add(2);
    pending.set(7);
    EXPECT_EQ(metricsExposition(), "# HELP link_frames_sent_total Frames sent\n"
                                   "# TYPE link_frames_sent_total counter\n"
                                   "link_frames_sent_total 3\n"
                                   "# HELP link_pending_frames Frames waiting\n"
                                   "# TYPE link_pending_frames gauge\n"
                                   "link_pending_frames 7\n");
    { FMetric gone("link_gone_total", "Gone with its owner", MetricType::counter); }
    // The metric left the registry with its destructor at the end of the block above, its header
    // lines included.
    EXPECT_EQ(metricsExposition().find("link_gone_total"), std::string::npos);
}

TEST(Metrics, LabelValuesAndHelpAreEscapedAsTheTextFormatSays) {
    // Help text and label values follow different rules: both escape the backslash and the line
    // feed, but the double quote is escaped only in a label value, where it would end the value
    // early.
    FMetric dropped("link_dropped_total", "Dropped \\ by \"reason\"\nsecond line", MetricType::counter,
                    "reason");
    // Declaring makes the series known before anything is counted. It is written first here,
    // although the other value is counted before it.
    dropped.declare("plain");
    dropped.add("quote \" backslash \\ line\nfeed", 2);
    dropped.add("plain");
    EXPECT_EQ(metricsExposition(),
              "# HELP link_dropped_total Dropped \\\\ by \"reason\"\\nsecond line\n"
              "# TYPE link_dropped_total counter\n"
              "link_dropped_total{reason=\"plain\"} 1\n"
              "link_dropped_total{reason=\"quote \\\" backslash \\\\ line\\nfeed\"} 2\n");
    EXPECT_EQ(dropped.value("plain"), 1);
    // Asking for a label value that was never declared or counted gives 0 and is no error.
    EXPECT_EQ(dropped.value("never counted"), 0);
}

TEST(Metrics, ALabelledMetricWithoutSamplesHasOnlyItsHeader) {
    FMetric failures("calls_failed_total", "Failed calls", MetricType::counter, "cause");
    // No series exists until a label value is declared or counted. A metric without a label
    // differs: it has its one sample from the start and is written as 0.
    EXPECT_EQ(metricsExposition(), "# HELP calls_failed_total Failed calls\n"
                                   "# TYPE calls_failed_total counter\n");
}

TEST(Metrics, ValuesKeepTheirDigitsAndSpecialValuesTheirNames) {
    // The doubles are written in plain decimal, without an exponent even at 1e20. 9007199254740993
    // is 2^53 + 1, which a double cannot hold, so the literal itself is already rounded to the
    // even neighbour ending in 2 before the gauge sees it.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {1797570648.072, "1797570648.072"},
        {9007199254740993.0, "9007199254740992"},
        {1e20, "100000000000000000000"},
        {0.25, "0.25"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        // Made anew in each round and gone at its end, so the text compared below holds this one
        // gauge only.
        FMetric gauge("value", "A value", MetricType::gauge);
        gauge.set(c.value);
        EXPECT_EQ(metricsExposition(),
                  std::string("# HELP value A value\n# TYPE value gauge\nvalue ") + c.text + "\n")
            << c.text;
    }
}

TEST(Metrics, AGaugeWithASamplerIsReadWhenWrittenAndAHighWaterMarkOnlyClimbs) {
    int depth = 3;
    FMetric pending("pending", "Waiting now", MetricType::gauge);
    // The sampler keeps a reference to depth, which therefore has to outlive the gauge; being
    // declared first, it does.
    pending.setSampler([&] { return depth; });
    FMetric highWater("pending_high_water", "Most waiting", MetricType::gauge);
    // The mark goes to 2, then 5, and the 4 that follows leaves it at 5.
    for (int mark : {2, 5, 4}) {
        highWater.raiseTo(mark);
    }
    // Changed after the sampler was set and without touching the gauge: both the written text and
    // value() must show 9, not 3.
    depth = 9;
    EXPECT_EQ(metricsExposition(), "# HELP pending Waiting now\n# TYPE pending gauge\npending 9\n"
                                   "# HELP pending_high_water Most waiting\n# TYPE pending_high_water gauge\n"
                                   "pending_high_water 5\n");
    EXPECT_EQ(pending.value(), 9);
}

// Two links count their drops in one family: one HELP and TYPE, the samples of both together,
// even with another metric made between them.
TEST(Metrics, FamiliesOfOneNameFromSeveralOwnersAreWrittenAsOne) {
    // Held by pointer so that this owner can end in the middle of the test while the other lives
    // on.
    auto serial = std::make_unique<FMetric>("dropped_total", "Dropped", MetricType::counter, "reason");
    FMetric between("between_total", "Between", MetricType::counter);
    FMetric lan("dropped_total", "Dropped", MetricType::counter, "reason");
    serial->add("empty_message");
    lan.add("no_client", 4);
    EXPECT_EQ(metricsExposition(), "# HELP dropped_total Dropped\n# TYPE dropped_total counter\n"
                                   "dropped_total{reason=\"empty_message\"} 1\n"
                                   "dropped_total{reason=\"no_client\"} 4\n"
                                   "# HELP between_total Between\n# TYPE between_total counter\n"
                                   "between_total 0\n");
    // A family stands where its oldest living member was made. With the first owner gone that is
    // the second one, made after between_total, so the family moves behind it and loses the first
    // owner's sample.
    serial.reset();
    EXPECT_EQ(metricsExposition(), "# HELP between_total Between\n# TYPE between_total counter\n"
                                   "between_total 0\n"
                                   "# HELP dropped_total Dropped\n# TYPE dropped_total counter\n"
                                   "dropped_total{reason=\"no_client\"} 4\n");
}

TEST(Metrics, TrafficIsCountedUnderItsDirectionBySidesThatEachDeclareTheirOwn) {
    // As kolmar's two sides write one family; a direction both sides count is one series, their sum.
    FTrafficMetrics pbxSide("relay", "Messages", "Bytes", {FTrafficMetrics::toPbx});
    // The list names the directions that a side declares at the start. It does not limit what the
    // side may count: the last entry below counts a direction this side did not declare.
    FTrafficMetrics clientSide("relay", "Messages", "Bytes", {FTrafficMetrics::toClient});
    const struct {
        FTrafficMetrics* side;
        FTrafficMetrics::Direction direction;
        std::uint32_t bytes;
    } counted[] = {
        {&pbxSide, FTrafficMetrics::toPbx, 5},
        {&clientSide, FTrafficMetrics::toClient, 7},
        {&pbxSide, FTrafficMetrics::toPbx, 11},
        {&clientSide, FTrafficMetrics::toPbx, 13},
    };
    for (const auto& message : counted) {
        message.side->count(message.direction, message.bytes);
    }
    // Each side reads back only its own count: 2 of the 3 messages to the PBX are from this side,
    // while the exposition adds up both.
    EXPECT_EQ(pbxSide.messages(FTrafficMetrics::toPbx), 2u);
    EXPECT_EQ(pbxSide.messages(FTrafficMetrics::toClient), 0u);
    EXPECT_EQ(clientSide.messages(FTrafficMetrics::toClient), 1u);
    // To the PBX there are 5 + 11 + 13 = 29 bytes in 3 messages, to the client 7 bytes in 1.
    EXPECT_EQ(metricsExposition(),
              "# HELP relay_messages_total Messages\n# TYPE relay_messages_total counter\n"
              "relay_messages_total{direction=\"to_pbx\"} 3\n"
              "relay_messages_total{direction=\"to_client\"} 1\n"
              "# HELP relay_bytes_total Bytes\n# TYPE relay_bytes_total counter\n"
              "relay_bytes_total{direction=\"to_pbx\"} 29\n"
              "relay_bytes_total{direction=\"to_client\"} 7\n");
}

TEST(Metrics, AProgramsNameGivesItsMetricsPrefix) {
    // Only the case changes, so capitals anywhere in the name end up small.
    EXPECT_EQ(metricPrefix("Dravel"), "dravel");
    EXPECT_EQ(metricPrefix("KOLMAR"), "kolmar");
}

// The state's time moves only when the probe's answer changes, and it is the time of the refresh
// that saw the change.
TEST(Metrics, AStateGaugeKeepsTheTimeOfItsLastChange) {
    eventtest::setFrameworkTime(100);
    // With this hook the wall clock follows the framework time set by the test, so the seconds
    // between two settings appear unchanged in the time stamps.
    platform::setWallClockHook(eventtest::manualClock);
    bool up = false;
    // The probe reads up through a reference, so changing the variable changes the state without
    // telling the gauge. The gauge dates its first state when it is made, here at 100.
    FStateMetric link("test_link", "1 while up", [&] { return up; });
    double start = currentUnixTime();
    auto since = [] {
        std::string text = metricsExposition();
        // The line feed in front skips the HELP and TYPE lines, which hold the name too. The
        // search for the space starts after it, and stod reads the number behind that space and
        // stops at the line's end.
        std::size_t at = text.find("\ntest_link_state_since_timestamp_seconds ");
        return std::stod(text.substr(text.find(' ', at + 1) + 1));
    };
    EXPECT_DOUBLE_EQ(since(), start);
    eventtest::setFrameworkTime(160.5);
    up = true;
    EXPECT_TRUE(link.refresh());
    eventtest::setFrameworkTime(200);
    // The same answer at 200 must not move the time, so the stamp stays at 160.5, which is start +
    // 60.5.
    EXPECT_TRUE(link.refresh());
    EXPECT_NE(metricsExposition().find("# TYPE test_link_up gauge\ntest_link_up 1\n"), std::string::npos);
    EXPECT_DOUBLE_EQ(since(), start + 60.5);
    // A scrape sees a change that no refresh has seen yet, and dates it.
    up = false;
    eventtest::setFrameworkTime(300);
    EXPECT_NE(metricsExposition().find("\ntest_link_up 0\n"), std::string::npos);
    // The stamp is the time of the scrape that found the change, 300, which is 200 after the
    // start.
    EXPECT_DOUBLE_EQ(since(), start + 200);
    EXPECT_FALSE(link.isUp());
    // The hook is global to the process; taking it out gives later tests the real clock back.
    platform::setWallClockHook(nullptr);
}

} // namespace

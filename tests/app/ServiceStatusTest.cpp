// What the service manager is told of the program's state: changes of state and of the last
// fault at once, counters at most once a second, and counters held back sent once due.

#include "app/FServiceStatus.h"
#include "foundation/FRef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Offer {
    double at;
    ServiceStatusText status;
    // The line sent at once; empty when none.
    std::string sent;
};

class ServiceStatusTest : public ::testing::Test {
protected:
    FRef<FServiceStatus> _status{
        new FServiceStatus([this](const std::string& line) { _sent.push_back(line); })};
    std::vector<std::string> _sent;

    void play(const std::vector<Offer>& offers) {
        for (const Offer& offer : offers) {
            std::size_t before = _sent.size();
            _status->offer(offer.status, offer.at);
            std::string sent = _sent.size() > before ? _sent.back() : "";
            EXPECT_EQ(sent, offer.sent) << "at " << offer.at;
            EXPECT_LE(_sent.size(), before + 1) << "at " << offer.at;
        }
    }
};

TEST(ServiceStatusText, PartsAreJoinedWithoutTheEmptyOnes) {
    EXPECT_EQ((ServiceStatusText{"link up", "3 messages", "last fault: none"}.line()),
              "link up, 3 messages, last fault: none");
    EXPECT_EQ((ServiceStatusText{"", "", "last fault: none"}.line()), "last fault: none");
    EXPECT_EQ((ServiceStatusText{"link up", "", "last fault: none"}.line()), "link up, last fault: none");
}

TEST_F(ServiceStatusTest, StateAndFaultGoAtOnceCountersAtMostOnceASecond) {
    play({
        {10.0, {"link down", "0 in", "none"}, "link down, 0 in, none"},
        // The same again: nothing.
        {10.1, {"link down", "0 in", "none"}, ""},
        // The state changes: at once, whatever the counters did.
        {10.2, {"link up", "1 in", "none"}, "link up, 1 in, none"},
        // Counters alone within the second: held back.
        {10.3, {"link up", "2 in", "none"}, ""},
        {10.9, {"link up", "3 in", "none"}, ""},
        // A second after the last message: the counters as they are now.
        {11.2, {"link up", "4 in", "none"}, "link up, 4 in, none"},
        {11.5, {"link up", "5 in", "none"}, ""},
        // A new fault is news.
        {11.6, {"link up", "5 in", "fault A"}, "link up, 5 in, fault A"},
        {11.7, {"link up", "6 in", "fault A"}, ""},
        // Counters back to what was sent: nothing is owed.
        {11.8, {"link up", "5 in", "fault A"}, ""},
        {13.0, {"link up", "5 in", "fault A"}, ""},
    });
    EXPECT_FALSE(_status->flush(20.0));
}

TEST_F(ServiceStatusTest, HeldBackCountersGoOnceDueWithoutAFurtherOffer) {
    play({{0.0, {"link up", "0 in", ""}, "link up, 0 in"}, {0.4, {"link up", "7 in", ""}, ""}});
    EXPECT_DOUBLE_EQ(_status->dueAt(), 1.0);
    EXPECT_TRUE(_status->flush(0.9));
    EXPECT_EQ(_sent.size(), 1u);
    EXPECT_FALSE(_status->flush(1.0));
    ASSERT_EQ(_sent.size(), 2u);
    EXPECT_EQ(_sent.back(), "link up, 7 in");
    EXPECT_FALSE(_status->flush(5.0));
    EXPECT_EQ(_sent.size(), 2u);
}

// A thousand messages in ten seconds cost about ten status messages, not a thousand.
TEST_F(ServiceStatusTest, BusyCountersCostAboutOneMessageASecond) {
    for (int message = 0; message <= 1000; ++message) {
        _status->offer({"link up", std::to_string(message) + " in", ""}, message * 0.01);
    }
    _status->flush(11.0);
    EXPECT_LE(_sent.size(), 12u);
    EXPECT_GE(_sent.size(), 10u);
    EXPECT_EQ(_sent.back(), "link up, 1000 in");
}

} // namespace

// Dravel's acknowledgement time-out against a wall clock that is set while a frame waits for the
// PBX's acknowledgement. The clock moves in dravel alone: a preloaded library shifts its wall
// clock by what the test writes into a file, so the machine's clock stays as it is.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of the log's time stamps.
constexpr double kSecondsTo2001 = 978307200.0;

struct ClockCase {
    const char* name;
    long long shiftSeconds;
};

class DravelClockTest : public DravelTest, public ::testing::WithParamInterface<ClockCase> {
protected:
    void shiftWallClock(long long seconds) { shiftClock(_directory, "shift", seconds); }

    // The time stamp of the last line of a log, in seconds since 2001.
    double lastStamp(const std::string& file) const {
        std::istringstream lines(_directory.read(file));
        double stamp = 0;
        for (std::string line; std::getline(lines, line);) {
            std::size_t colon = line.find(": ");
            if (colon != std::string::npos && colon > 0 &&
                std::isdigit(static_cast<unsigned char>(line[0]))) {
                stamp = std::strtod(line.substr(0, colon).c_str(), nullptr);
            }
        }
        return stamp;
    }

    static double wallNow() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               kSecondsTo2001;
    }

    bool pbxGot(PbxSim::Token token) {
        for (PbxSim::Token seen : _pbx->tokens()) {
            if (seen == token) {
                return true;
            }
        }
        return false;
    }
};

// The PBX acknowledges nothing; right after the frame went out the clock is set by an hour, and
// the CSTA server sends once more so that dravel's loop wakes. The enquiry still follows the
// frame by the 20 seconds of the time-out, neither at once nor an hour later.
TEST_P(DravelClockTest, SettingTheClockDoesNotMoveTheAcknowledgementTimeOut) {
    startPbx();
    shiftWallClock(0);
    ASSERT_TRUE(_dravel.start(kDravel, {kDravel, "-s", "-c", writeConfiguration()},
                              clockShiftEnvironment(_directory), _directory.path()));
    ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << _dravel.output();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));

    _pbx->setSilent(true);
    std::size_t before = _pbx->payloads().size();
    ASSERT_TRUE(client.send(layer5(bytesOf({0x41}))));
    ASSERT_TRUE(pbxReceives(before + 1));
    auto sent = std::chrono::steady_clock::now();
    shiftWallClock(GetParam().shiftSeconds);
    ASSERT_TRUE(client.send(layer5(bytesOf({0x42}))));

    ASSERT_TRUE(pumpUntil([&] { return pbxGot(PbxSim::Token::Enq); })) << "no enquiry within the guard";
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_GT(waited, 18.0) << "the enquiry came early";
    // The shift reached dravel: its log stamps moved with the clock.
    EXPECT_NEAR(lastStamp("SerialTokenizer.log"), wallNow() + static_cast<double>(GetParam().shiftSeconds),
                60.0);
    EXPECT_EQ(stopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dravel, DravelClockTest,
                         ::testing::Values(ClockCase{"Forward", 3600}, ClockCase{"Backward", -3600}),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

} // namespace
} // namespace e2e

// Dravel's counters on its metrics endpoint, checked exactly after known traffic through pbxsim
// with faults injected; the scrape passes promtool, and a real Prometheus server scrapes it.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/MetricsTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {
namespace {

class DravelMetricsTest : public DravelTest {
protected:
    void SetUp() override {
        DravelTest::SetUp();
        _metricsPort = freePort();
        ASSERT_GT(_metricsPort, 0);
    }

    // Dravel serving its metrics, with its timers' clock in the test's hand unless on the
    // machine's clock.
    void startWithMetrics(bool machineClock = false) {
        shiftClock(_directory, "timer-shift", 0);
        collectErrors(_dravel, _directory);
        ASSERT_TRUE(_dravel.start(
            kDravel,
            {kDravel, "-s", "-c", writeConfiguration({{"metricsPort", std::to_string(_metricsPort)}})},
            machineClock ? std::vector<std::string>{} : clockShiftEnvironment(_directory),
            _directory.path()));
        ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << sysLog();
        ASSERT_TRUE(waitForLog("Sys.log", "Dravel serves its metrics at http://127.0.0.1:" +
                                              std::to_string(_metricsPort) + "/metrics\n"))
            << sysLog();
    }

    std::string scrapeText() { return bodyOf(httpGet(_metricsPort, "/metrics")); }
    std::map<std::string, std::string> scrape() { return samplesOf(scrapeText()); }

    // The PBX goes on answering until the sample has the value.
    bool reaches(const std::string& sample, const std::string& value) {
        return pumpUntil([&] { return scrape()[sample] == value; });
    }

    // Moves dravel's timers' clock on by seconds.
    void passSeconds(long long seconds) {
        _shift += seconds;
        shiftClock(_directory, "timer-shift", _shift);
    }

    int _metricsPort = -1;
    long long _shift = 0;
};

Bytes message(std::uint8_t data) {
    return layer5(bytesOf({data}));
}

// The PBX takes M1 but answers it late, behind its setup frame in the same write (it did not
// restart), then refuses M2 by repeating its last acknowledgement: every message reaches the PBX,
// in order, and a copy only where dravel counted one.
TEST_F(DravelMetricsTest, ASetupFrameWithALateAcknowledgementThenAWrongOneLosesNoMessage) {
    startPbx();
    // What the PBX takes; it records refused frames too.
    std::vector<Bytes> taken;
    _pbx->setReceiver([&](const Bytes& payload) { taken.push_back(payload); });
    startWithMetrics();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbx->answerNext(PbxSim::Answer::Late);
    ASSERT_TRUE(client.send(message(0x01)));
    ASSERT_TRUE(pbxReceives(2));
    _pbx->sendSetupFrame();
    _pbx->answerNext(PbxSim::Answer::Wrong);
    ASSERT_TRUE(client.send(message(0x02)));
    ASSERT_TRUE(client.send(message(0x03)));
    ASSERT_TRUE(pumpUntil([&] { return !taken.empty() && taken.back() == message(0x03); }));
    ASSERT_TRUE(reaches("dravel_pending_frames", "0"));

    std::vector<Bytes> firsts;
    std::size_t copies = 0;
    for (const Bytes& payload : taken) {
        if (std::find(firsts.begin(), firsts.end(), payload) == firsts.end()) {
            firsts.push_back(payload);
        } else {
            ++copies;
        }
    }
    EXPECT_EQ(firsts, (std::vector<Bytes>{message(0x01), message(0x02), message(0x03)}));
    std::map<std::string, std::string> samples = scrape();
    EXPECT_EQ(samples["dravel_frames_possibly_duplicated_total"], std::to_string(copies));
    EXPECT_EQ(samples["dravel_messages_dropped_total{reason=\"link_reset\"}"], "0");
    EXPECT_EQ(copies == 0, sysLog().find("(WRN0071)") == std::string::npos) << sysLog();
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelMetricsTest, KnownTrafficWithFaultsGivesExactCounters) {
    startPbx();
    startWithMetrics();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(reaches("dravel_link_up", "1"));

    // Three messages toward a PBX that does not read: one leaves, two wait.
    _pbxPaused = true;
    ASSERT_TRUE(client.send(message(0x01) + message(0x02) + message(0x03)));
    ASSERT_TRUE(reaches("dravel_pending_frames", "2"));
    _pbxPaused = false;
    ASSERT_TRUE(reaches("dravel_pending_frames", "0"));
    ASSERT_TRUE(pbxReceives(4));

    // The PBX refuses a frame with NAK, then answers one with the wrong acknowledgement: each is
    // sent again (the PBX records every frame it reads).
    _pbx->answerNext(PbxSim::Answer::Nak);
    ASSERT_TRUE(client.send(message(0x04)));
    ASSERT_TRUE(pbxReceives(6));
    _pbx->answerNext(PbxSim::Answer::Wrong);
    ASSERT_TRUE(client.send(message(0x05)));
    ASSERT_TRUE(pbxReceives(8));

    // An acknowledgement lost on the line: after 20 seconds dravel asks with ENQ, and the PBX
    // answers with the acknowledgement it had sent.
    _pbx->answerNext(PbxSim::Answer::Lose);
    ASSERT_TRUE(client.send(message(0x06)));
    ASSERT_TRUE(pbxReceives(9));
    passSeconds(21);
    ASSERT_TRUE(reaches("dravel_enqs_sent_total", "1"));
    ASSERT_TRUE(client.send(message(0x07)));
    ASSERT_TRUE(pbxReceives(10));
    EXPECT_EQ(_pbx->payloads().back(), message(0x07));

    // A frame from the PBX with a bad checksum gets NAK; the PBX sends it again.
    _pbx->sendBadChecksum(message(0x41));
    ASSERT_TRUE(receive(client, 4));
    _pbx->sendLayer5(bytesOf({0x42}));
    _pbx->sendLayer5(bytesOf({0x43}));
    ASSERT_TRUE(receive(client, 12));
    // A fragmented message cut short: its two fragments are dropped when a whole one comes.
    ASSERT_TRUE(_pbx->sendFragmentSequence(sequence(600), {2, 1}));
    _pbx->sendLayer5(bytesOf({0x44}));
    ASSERT_TRUE(receive(client, 16));
    EXPECT_EQ(client.received(), message(0x41) + message(0x42) + message(0x43) + message(0x44));

    // An empty message from the client is dropped; a second client is refused.
    ASSERT_TRUE(client.send(raw({})));
    ASSERT_TRUE(reaches("dravel_messages_dropped_total{reason=\"empty_message\"}", "1"));
    CstaClient second;
    ASSERT_TRUE(second.connectTo(_port));
    ASSERT_TRUE(waitForClose(second));
    ASSERT_TRUE(reaches("dravel_clients_refused_total{reason=\"busy\"}", "1"));

    std::string text = scrapeText();
    const std::map<std::string, std::string> expected = {
        {"dravel_messages_total{direction=\"to_pbx\"}", "8"},
        {"dravel_messages_total{direction=\"to_client\"}", "4"},
        {"dravel_bytes_total{direction=\"to_pbx\"}", "28"},
        {"dravel_bytes_total{direction=\"to_client\"}", "16"},
        {"dravel_frames_sent_total", "7"},
        {"dravel_frames_repeated_total", "2"},
        {"dravel_naks_sent_total", "1"},
        {"dravel_naks_received_total", "1"},
        {"dravel_enqs_sent_total", "1"},
        {"dravel_ack_timeouts_total", "1"},
        {"dravel_link_resets_total", "0"},
        {"dravel_fragments_dropped_total", "2"},
        {"dravel_messages_dropped_total{reason=\"empty_message\"}", "1"},
        {"dravel_messages_dropped_total{reason=\"pbx_backlog\"}", "0"},
        {"dravel_messages_dropped_total{reason=\"link_reset\"}", "0"},
        {"dravel_messages_dropped_total{reason=\"shutdown\"}", "0"},
        {"dravel_messages_dropped_total{reason=\"no_client\"}", "0"},
        {"dravel_messages_dropped_total{reason=\"client_not_reading\"}", "0"},
        {"dravel_clients_accepted_total", "1"},
        {"dravel_clients_refused_total{reason=\"busy\"}", "1"},
        {"dravel_clients_refused_total{reason=\"not_allowed\"}", "0"},
        {"dravel_client_connected", "1"},
        {"dravel_link_up", "1"},
        {"dravel_pending_frames", "0"},
        {"dravel_pending_frames_high_water", "2"},
        {"dravel_frames_possibly_duplicated_total", "0"},
        {"dravel_build_info{version=\"1.0\"}", "1"},
        {"dravel_metrics_connections_refused_total", "0"},
    };
    // Besides these, the time of each state and the process's series.
    expectSamples(text, expected, 1 + kProcessSeries);
    expectProcessSeries(text);
    std::map<std::string, std::string> samples = samplesOf(text);
    EXPECT_NE(samples["dravel_link_state_since_timestamp_seconds"], "");

    if (isProgram(kPromtool)) {
        PromtoolVerdict verdict = promtoolCheck(_directory, text);
        EXPECT_EQ(verdict.status, 0) << verdict.output;
        EXPECT_EQ(verdict.output, "") << text;
    }

    // The PBX falls silent: ENQ after 20 and 40 seconds, and after 60 the links are reset, the
    // unacknowledged frame dropped and the client closed.
    _pbx->setSilent(true);
    ASSERT_TRUE(client.send(message(0x08)));
    ASSERT_TRUE(reaches("dravel_frames_sent_total", "8"));
    for (const char* enquiries : {"2", "3"}) {
        passSeconds(21);
        ASSERT_TRUE(reaches("dravel_enqs_sent_total", enquiries));
    }
    passSeconds(21);
    ASSERT_TRUE(reaches("dravel_link_resets_total", "1"));
    ASSERT_TRUE(waitForClose(client));
    samples = scrape();
    EXPECT_EQ(samples["dravel_ack_timeouts_total"], "4");
    EXPECT_EQ(samples["dravel_messages_dropped_total{reason=\"link_reset\"}"], "1");
    EXPECT_EQ(samples["dravel_link_up"], "0");
    EXPECT_EQ(samples["dravel_client_connected"], "0");
    EXPECT_EQ(stopServer(), 0) << sysLog();
    if (!isProgram(kPromtool)) {
        GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed: the scrape was not linted";
    }
}

TEST_F(DravelMetricsTest, ARealPrometheusScrapesTheEndpoint) {
    if (!isProgram(kPrometheus)) {
        GTEST_SKIP() << "prometheus (Debian's prometheus package) is not installed";
    }
    startPbx();
    startWithMetrics();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(client.send(message(0x01) + message(0x02)));
    ASSERT_TRUE(reaches("dravel_messages_total{direction=\"to_pbx\"}", "2"));
    PrometheusServer prometheus(_directory, _metricsPort);
    std::string answer = prometheus.queryUntilFound("dravel_messages_total");
    EXPECT_NE(answer.find("\"__name__\":\"dravel_messages_total\""), std::string::npos) << answer << "\n"
                                                                                        << prometheus.log();
    EXPECT_NE(answer.find("\"direction\":\"to_pbx\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"2\"]"), std::string::npos) << answer;
    answer = prometheus.queryUntilFound("up%7Bjob%3D%22link%22%7D%3D%3D1");
    EXPECT_NE(answer.find("\"job\":\"link\""), std::string::npos) << answer;
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelMetricsTest, TheEndpointAnswersAsExportersDo) {
    startPbx();
    startWithMetrics();
    expectExporterAnswers(_metricsPort, "dravel");
    EXPECT_EQ(stopServer(), 0);
}

// Idle connections hold the endpoint's places: a scrape over the limit is closed at once,
// unanswered, and counted; once the places are free a scrape is served again.
TEST_F(DravelMetricsTest, ConnectionsOverTheLimitAreRefusedAtOnceAndCounted) {
    constexpr std::size_t kLimit = 16;
    constexpr std::size_t kOver = 3;
    startPbx();
    // The requests' bound runs on the machine's clock.
    startWithMetrics(true);
    // Idle connections, each replaced once dravel has closed it: on a busy machine some may reach
    // their bound before the last are taken.
    std::vector<int> idle(kLimit, -1);
    auto holdPlaces = [&] {
        for (int& fd : idle) {
            pollfd entry{fd, POLLIN, 0};
            if (fd >= 0 && poll(&entry, 1, 0) == 0) {
                continue;
            }
            if (fd >= 0) {
                close(fd);
            }
            fd = connectLoopback(_metricsPort);
            if (fd >= 0) {
                send(fd, "GET /met", 8, MSG_NOSIGNAL);
            }
        }
    };
    // A scrape while every place is held is closed at once, unanswered.
    std::size_t refused = 0;
    ASSERT_TRUE(pumpUntil([&] {
        holdPlaces();
        refused += httpGet(_metricsPort, "/metrics").empty() ? 1 : 0;
        return refused == kOver;
    }));
    ASSERT_TRUE(waitForLog("Sys.log",
                           "(WRN0121)Dravel: 16 connections to the metrics endpoint are open, the "
                           "most it serves at once: closed one more from 127.0.0.1; 1 refused so far "
                           "(dravel_metrics_connections_refused_total)\n"))
        << sysLog();
    for (int fd : idle) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Served once dravel has seen the places free; a scrape before that is refused too.
    std::map<std::string, std::string> samples;
    ASSERT_TRUE(pumpUntil([&] {
        samples = scrape();
        refused += samples.empty() ? 1 : 0;
        return !samples.empty();
    }));
    // Idle connections may have been refused too.
    EXPECT_GE(std::stoul(samples["dravel_metrics_connections_refused_total"]), refused);
    EXPECT_EQ(occurrences(sysLog(), "(WRN0121)"), 1u) << "said once a minute at most";
    EXPECT_EQ(stopServer(), 0);
}

// The keys' values are checked with the others; a port that cannot be had is said clearly and
// dravel serves without the endpoint.
TEST_F(DravelMetricsTest, BadKeysAreReportedAndATakenPortIsSaid) {
    startPbx();
    collectErrors(_dravel, _directory);
    startDravel(
        {"-t", "-c", writeConfiguration({{"metricsPort", "70000"}, {"metricsAddress", "localhost"}})});
    EXPECT_EQ(_dravel.wait(), 1) << "a problem fails the check";
    std::string errors = collectedErrors(_directory);
    EXPECT_NE(
        errors.find("(WRN0090)Invalid value for key metricsPort: \"70000\" is out of range (the key takes "
                    "0 (no metrics endpoint) or 1 to 65535); using 0"),
        std::string::npos)
        << errors;
    EXPECT_NE(errors.find("(WRN0120)Invalid value for key metricsAddress: \"localhost\" is not a dotted IPv4 "
                          "address (such as 127.0.0.1); using 127.0.0.1"),
              std::string::npos)
        << errors;

    PortHolder holder(_metricsPort);
    ASSERT_TRUE(holder.holding());
    std::string port = std::to_string(_metricsPort);
    ASSERT_TRUE(_dravel.start(kDravel, {kDravel, "-s", "-c", writeConfiguration({{"metricsPort", port}})}, {},
                              _directory.path()));
    const std::string line =
        "(ERR0120)Dravel: could not get the metrics port " + port +
        " on 127.0.0.1: Address already in use; running without the metrics endpoint until "
        "restarted\n";
    ASSERT_TRUE(waitForLog("Sys.log", line)) << sysLog();
    EXPECT_NE(collectedErrors(_directory).find(line), std::string::npos) << collectedErrors(_directory);
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e

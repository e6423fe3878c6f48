// Kolmar's counters on its metrics endpoint, checked exactly after known traffic through capisim
// with faults injected (calls refused and dropped, a block refused, the B3 connection blinking);
// the scrape passes promtool, and a real Prometheus server scrapes it.

#include "tests/e2e/KolmarTestSupport.h"
#include "tests/e2e/MetricsTestSupport.h"

namespace e2e {
namespace {

// The LAN messages of the blocks, one after the other.
Bytes lanMessages(std::initializer_list<Bytes> blocks) {
    Bytes all;
    for (const Bytes& block : blocks) {
        Bytes message = lanMessage(block);
        all.insert(all.end(), message.begin(), message.end());
    }
    return all;
}

class KolmarMetricsTest : public KolmarTest {
protected:
    void SetUp() override {
        KolmarTest::SetUp();
        _metricsPort = freePort();
        ASSERT_GT(_metricsPort, 0);
    }

    void startWithMetrics() {
        startServer({{"metricsPort", std::to_string(_metricsPort)}});
        ASSERT_TRUE(waitUntil([&] {
            return sysLog().find("Kolmar serves its metrics at http://127.0.0.1:" +
                                 std::to_string(_metricsPort) + "/metrics\n") != std::string::npos;
        })) << sysLog();
    }

    std::string scrapeText() { return bodyOf(httpGet(_metricsPort, "/metrics")); }

    bool reaches(const std::string& sample, const std::string& value) {
        return waitUntil([&] { return samplesOf(scrapeText())[sample] == value; });
    }

    int _metricsPort = -1;
};

TEST_F(KolmarMetricsTest, KnownTrafficWithFaultsGivesExactCounters) {
    startWithMetrics();
    // A call refused in its confirmation, and one accepted and then dropped by the network: each
    // client is closed.
    _sim->refuseNextConnect(0x2003);
    auto refused = connectClient();
    ASSERT_TRUE(closedByKolmar(*refused));
    _sim->dropNextConnect(0x34a2);
    auto dropped = connectClient();
    ASSERT_TRUE(closedByKolmar(*dropped));
    ASSERT_TRUE(reaches("kolmar_call_failures_total{cause=\"0x34a2\"}", "1")) << scrapeText() << linkLog();

    // A call that comes up; three messages in one write wait together, the fourth block is
    // refused once and sent again.
    auto client = connectWithCall();
    ASSERT_TRUE(reaches("kolmar_b3_up", "1"));
    ASSERT_TRUE(client->send(lanMessages({{0x01}, {0x02}, {0x03}})));
    ASSERT_TRUE(pbxReceives(3));
    _sim->failNextData(0x300C);
    ASSERT_TRUE(client->send(lanMessage({0x04})));
    ASSERT_TRUE(pbxReceives(4));
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{{0x01}, {0x02}, {0x03}, {0x04}}));

    // Two blocks from the PBX, then the B3 connection goes down and up again.
    ASSERT_TRUE(_sim->sendData({0x41}));
    ASSERT_TRUE(_sim->sendData({0x42, 0x43}));
    ASSERT_TRUE(receive(*client, 7));
    EXPECT_EQ(client->received(), lanMessages({{0x41}, {0x42, 0x43}}));
    _sim->blinkB3(50);
    ASSERT_TRUE(reaches("kolmar_b3_changes_total{state=\"up\"}", "2"));

    // A second client while the first is served.
    CstaClient second;
    ASSERT_TRUE(second.connectTo(_port));
    ASSERT_TRUE(closedByKolmar(second));
    ASSERT_TRUE(reaches("kolmar_clients_refused_total{reason=\"busy\"}", "1"));

    std::string text = scrapeText();
    const std::map<std::string, std::string> expected = {
        {"kolmar_messages_total{direction=\"to_pbx\"}", "4"},
        {"kolmar_messages_total{direction=\"to_client\"}", "2"},
        {"kolmar_bytes_total{direction=\"to_pbx\"}", "4"},
        {"kolmar_bytes_total{direction=\"to_client\"}", "3"},
        {"kolmar_build_info{version=\"1.0\"}", "1"},
        {"kolmar_metrics_connections_refused_total", "0"},
        {"kolmar_calls_total", "3"},
        {"kolmar_call_failures_total{cause=\"0x2003\"}", "1"},
        {"kolmar_call_failures_total{cause=\"0x34a2\"}", "1"},
        {"kolmar_b3_changes_total{state=\"up\"}", "2"},
        {"kolmar_b3_changes_total{state=\"down\"}", "1"},
        {"kolmar_blocks_repeated_total", "1"},
        {"kolmar_pending_messages", "0"},
        {"kolmar_pending_messages_high_water", "3"},
        {"kolmar_messages_dropped_total{reason=\"no_client\"}", "0"},
        {"kolmar_messages_dropped_total{reason=\"client_not_reading\"}", "0"},
        {"kolmar_messages_dropped_total{reason=\"pbx_backlog\"}", "0"},
        {"kolmar_messages_dropped_total{reason=\"call_ended\"}", "0"},
        {"kolmar_messages_dropped_total{reason=\"refused_by_pbx\"}", "0"},
        {"kolmar_clients_accepted_total", "3"},
        {"kolmar_clients_refused_total{reason=\"busy\"}", "1"},
        {"kolmar_clients_refused_total{reason=\"not_allowed\"}", "0"},
        {"kolmar_client_connected", "1"},
        {"kolmar_call_up", "1"},
        {"kolmar_b3_up", "1"},
    };
    // Besides these, the time of each state and the process's series.
    expectSamples(text, expected, 2 + kProcessSeries);
    expectProcessSeries(text);
    std::map<std::string, std::string> samples = samplesOf(text);
    EXPECT_NE(samples["kolmar_call_state_since_timestamp_seconds"], "");
    EXPECT_NE(samples["kolmar_b3_state_since_timestamp_seconds"], "");

    if (isProgram(kPromtool)) {
        PromtoolVerdict verdict = promtoolCheck(_directory, text);
        EXPECT_EQ(verdict.status, 0) << verdict.output;
        EXPECT_EQ(verdict.output, "") << text;
    }

    // The PBX clears the call: the client is closed, and a block that comes after finds nobody.
    _sim->clearCall();
    ASSERT_TRUE(closedByKolmar(*client));
    ASSERT_TRUE(reaches("kolmar_call_up", "0"));
    samples = samplesOf(scrapeText());
    EXPECT_EQ(samples["kolmar_b3_up"], "0");
    EXPECT_EQ(samples["kolmar_b3_changes_total{state=\"down\"}"], "2");
    EXPECT_EQ(samples["kolmar_client_connected"], "0");
    EXPECT_EQ(samples["kolmar_call_failures_total{cause=\"0x3490\"}"], "")
        << "a call that was up did not fail";
    EXPECT_EQ(stopServer(), 0);
    if (!isProgram(kPromtool)) {
        GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed: the scrape was not linted";
    }
}

TEST_F(KolmarMetricsTest, TheEndpointAnswersAsExportersDo) {
    startWithMetrics();
    expectExporterAnswers(_metricsPort, "kolmar");
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(KolmarMetricsTest, ARealPrometheusScrapesTheEndpoint) {
    if (!isProgram(kPrometheus)) {
        GTEST_SKIP() << "prometheus (Debian's prometheus package) is not installed";
    }
    startWithMetrics();
    auto client = connectWithCall();
    ASSERT_TRUE(client->send(lanMessage({0x01})));
    ASSERT_TRUE(pbxReceives(1));
    PrometheusServer prometheus(_directory, _metricsPort);
    std::string answer = prometheus.queryUntilFound("kolmar_messages_total%7Bdirection%3D%22to_pbx%22%7D");
    EXPECT_NE(answer.find("\"__name__\":\"kolmar_messages_total\""), std::string::npos) << answer << "\n"
                                                                                        << prometheus.log();
    EXPECT_NE(answer.find("\"1\"]"), std::string::npos) << answer;
    answer = prometheus.queryUntilFound("kolmar_b3_up");
    EXPECT_NE(answer.find("\"1\"]"), std::string::npos) << answer;
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e

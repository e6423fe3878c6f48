// The metrics endpoint on a real loopback socket under the real event loop: what each kind of
// request gets, that every connection is closed after its answer, and the bounds of a request
// (size, and time on the timers' clock).

#include "app/FMetrics.h"
#include "app/FMetricsEndpoint.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <memory>
#include <string>
#include <vector>

using fdlooptest::FdLoopFixture;

namespace {

// A scraper of the test: a non-blocking connection that sends bytes and collects the answer.
class Scraper {
public:
    // The connect is made while the socket still blocks, so it has finished before the loop takes
    // the connection; only afterwards does the socket turn non-blocking, which lets closed() poll
    // it without stopping the loop that runs in the same test.
    explicit Scraper(std::int32_t port) : _fd(platform::createStreamSocket()) {
        EXPECT_EQ(platform::connectTo(_fd, "127.0.0.1", static_cast<std::uint16_t>(port)), 0);
        platform::setNonBlocking(_fd);
    }
    ~Scraper() { platform::closeSocket(_fd); }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    void send(const std::string& bytes) const {
        // The bytes must go out in one call: a partial send fails the expectation, since nothing
        // here would send the rest.
        EXPECT_EQ(platform::sendTo(_fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
    // Takes what has arrived; true once the endpoint has closed the connection.
    bool closed() {
        char buffer[4096];
        // Reads until the socket has no more to give. What arrives is appended across calls, so a
        // caller that polls until true holds the complete answer. A count of 0 is the orderly end
        // of the stream; a negative count means still open only when the error says the read would
        // block.
        for (;;) {
            long count = platform::receiveFrom(_fd, buffer, sizeof buffer);
            if (count > 0) {
                answer.append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            // A reset after the answer counts as closed too.
            return count == 0 || !platform::socketWouldBlock(platform::lastSocketError());
        }
    }

    std::string answer;

private:
    int _fd;
};

// Each test gets a listening endpoint on a port of its own and a clock that stands at 10.0 until
// the test moves it. Client and endpoint share one thread, so a test has to wait through
// waitUntil, which gives the loop its turns, and not in a blocking read.
class MetricsEndpointTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        // Set before the endpoint exists, so that the time bound of each request counts from a
        // known 10.0.
        eventtest::setFrameworkTime(10.0);
        platform::setWallClockHook(eventtest::manualClock);
        endpoint.reset(new FMetricsEndpoint("test"));
        // Port 0 lets the system choose a free port, so runs side by side do not collide; port()
        // then tells the scrapers where to connect.
        ASSERT_TRUE(endpoint->listen(0, "127.0.0.1"));
        ASSERT_NE(endpoint->port(), 0);
    }

    void TearDown() override {
        // The endpoint goes before the base fixture is torn down, while the loop it was serving
        // under is still there.
        endpoint->close();
        endpoint.reset();
        FdLoopFixture::TearDown();
    }

    // The answer to the bytes, read until the endpoint closed the connection.
    std::string exchange(const std::string& request) {
        // Taken before connecting, so that the helper also works while other connections are held
        // open: with one stalled request it waits for the count to come back to 1, not to 0.
        std::size_t before = endpoint->openRequests();
        Scraper scraper(endpoint->port());
        scraper.send(request);
        EXPECT_TRUE(waitUntil([&] { return scraper.closed(); })) << request;
        // The client seeing the end of the stream does not prove that the endpoint has given up
        // its slot; waiting for the count keeps one exchange from spilling into the next.
        EXPECT_TRUE(waitUntil([&] { return endpoint->openRequests() == before; })) << request;
        return scraper.answer;
    }

    FRef<FMetricsEndpoint> endpoint;
    FMetric requests{"test_requests_total", "Requests \"served\"", MetricType::counter, "kind"};
};

// An answer without a line end is returned whole, because find then gives npos; an empty answer
// gives an empty status line.
std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(MetricsEndpointTest, EachRequestGetsItsAnswerAndTheConnectionIsClosed) {
    requests.add("scrape", 3);
    // Well formed apart from its length: the 9000 filler bytes alone take it over the size bound,
    // so the 400 expected below comes from size and not from syntax.
    const std::string longHeader =
        "GET /metrics HTTP/1.1\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n";
    // The pairs mark where the parser draws its lines: bare line feeds end a head, a query does
    // not change the path, and a Content-Length of 0 passes while 2, 3 or 5 is refused. The POST
    // without a blank line must be answered without waiting for the rest of its head.
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /?page=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"HEAD /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
        {"HEADER /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /other/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"POST /metrics HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request"},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.1 400 Bad Request"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {longHeader, "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        std::string answer = exchange(c.request);
        EXPECT_EQ(statusLineOf(answer), c.status) << c.request.substr(0, 60);
        std::size_t bodyAt = answer.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos) << answer;
        // A HEAD gets the head of the GET of the same path: its length, no body.
        std::size_t bodyLength = answer.size() - bodyAt - 4;
        // rfind with position 0 is a test for a prefix. The space and slash keep "HEADER /metrics"
        // out, and a HEAD refused with 400 is left out as well, so its body is measured like that
        // of any other answer.
        bool head = c.request.rfind("HEAD /", 0) == 0 && statusLineOf(answer) != "HTTP/1.1 400 Bad Request";
        if (head) {
            EXPECT_EQ(bodyLength, 0u) << answer;
            // Cutting four characters removes "HEAD" and keeps the rest, so "HEAD /other HTTP/1.1"
            // is asked again as "GET /other HTTP/1.1".
            std::string asGet = exchange("GET" + c.request.substr(4));
            bodyLength = asGet.size() - asGet.find("\r\n\r\n") - 4;
            // The GET's answer without its body must equal the HEAD's answer byte for byte. That
            // includes Content-Length, so the metrics text must not change its length between the
            // two exchanges.
            EXPECT_EQ(answer, asGet.substr(0, asGet.size() - bodyLength));
        }
        // The line ends on both sides make the number match whole: a length of 5 is not found in
        // "Content-Length: 50".
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
}

TEST_F(MetricsEndpointTest, TheIndexPageLinksToTheMetrics) {
    std::string answer = exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<a href=\"/metrics\">"), std::string::npos) << answer;
}

// Connections over the limit are closed at once and counted; the ones served meanwhile are not
// disturbed, and a slot freed is taken by the next scrape.
TEST_F(MetricsEndpointTest, ConnectionsOverTheLimitAreClosedAtOnceAndCounted) {
    // A Scraper can be neither copied nor moved, as it owns its socket, so the growing vector
    // holds pointers.
    std::vector<std::unique_ptr<Scraper>> idle;
    for (std::size_t i = 0; i < FMetricsEndpoint::kConnectionLimit; ++i) {
        idle.push_back(std::make_unique<Scraper>(endpoint->port()));
        // An unfinished request line gets no answer, which keeps the slot occupied.
        idle.back()->send("GET /met");
        // Taken one by one: the listener's backlog is short.
        ASSERT_TRUE(waitUntil([&] { return endpoint->openRequests() == idle.size(); }));
    }
    for (int extra = 0; extra < 3; ++extra) {
        Scraper refused(endpoint->port());
        EXPECT_TRUE(waitUntil([&] { return refused.closed(); }));
        // A refused connection gets no bytes at all, not even an error status.
        EXPECT_EQ(refused.answer, "");
    }
    EXPECT_EQ(endpoint->openRequests(), FMetricsEndpoint::kConnectionLimit);
    // The leading line feed ties the match to a sample line, as the HELP and TYPE lines carry the
    // same name; the trailing one keeps 3 from matching 30.
    EXPECT_NE(metricsExposition().find("\ntest_metrics_connections_refused_total 3\n"), std::string::npos)
        << metricsExposition();
    for (auto& scraper : idle) {
        EXPECT_FALSE(scraper->closed());
    }
    // Destroying the last scraper closes its socket, and the endpoint has to notice that by itself
    // to free the slot.
    idle.pop_back();
    ASSERT_TRUE(
        waitUntil([&] { return endpoint->openRequests() == FMetricsEndpoint::kConnectionLimit - 1; }));
    EXPECT_EQ(statusLineOf(exchange("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(MetricsEndpointTest, TheMetricsGoOutInTheTextFormatWithItsContentType) {
    requests.add("scrape", 2);
    std::string answer = exchange("GET /metrics HTTP/1.1\r\n\r\n");
    // The 4 keeps the blank line in the compared head. The expected length is computed after the
    // exchange, so this holds only because serving a scrape leaves the metrics text as it was.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4), "HTTP/1.1 200 OK\r\n"
                                                             "Content-Type: text/plain; version=0.0.4\r\n"
                                                             "Content-Length: " +
                                                                 std::to_string(metricsExposition().size()) +
                                                                 "\r\n"
                                                                 "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), metricsExposition());
    EXPECT_NE(answer.find("# HELP test_requests_total Requests \"served\"\n"
                          "# TYPE test_requests_total counter\n"
                          "test_requests_total{kind=\"scrape\"} 2\n"),
              std::string::npos)
        << answer;
}

// A request that never ends would hold its connection for ever: it is closed, unanswered, once its
// bound has passed on the timers' clock, while a scrape that comes meanwhile is served.
TEST_F(MetricsEndpointTest, ARequestThatStallsIsClosedAfterItsBound) {
    Scraper stalled(endpoint->port());
    // Both lines are complete, but the blank line that ends the head never comes.
    stalled.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_TRUE(waitUntil([&] { return endpoint->openRequests() == 1; }));
    idlePasses();
    EXPECT_EQ(statusLineOf(exchange("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    // The connection was taken at 10.0, so 0.1 before the bound it must still be open and 0.1
    // after it closed. The scrape served in between must not extend the stalled request's time.
    eventtest::setFrameworkTime(10.0 + FMetricsEndpoint::kRequestSeconds - 0.1);
    idlePasses();
    EXPECT_FALSE(stalled.closed());
    EXPECT_EQ(endpoint->openRequests(), 1u);
    eventtest::setFrameworkTime(10.0 + FMetricsEndpoint::kRequestSeconds + 0.1);
    EXPECT_TRUE(waitUntil([&] { return stalled.closed(); }));
    EXPECT_EQ(stalled.answer, "");
    EXPECT_EQ(endpoint->openRequests(), 0u);
}

TEST_F(MetricsEndpointTest, APortInUseIsRefusedAndClosingStopsServing) {
    FRef<FMetricsEndpoint> second(new FMetricsEndpoint("test"));
    EXPECT_FALSE(second->listen(endpoint->port(), "127.0.0.1"));
    // A failed listen leaves the port at 0, the same value as after close().
    EXPECT_EQ(second->port(), 0);

    Scraper open(endpoint->port());
    open.send("GET /met");
    ASSERT_TRUE(waitUntil([&] { return endpoint->openRequests() == 1; }));
    // The count falls to 0 within the call, without a turn of the loop, although a request is
    // still half sent. TearDown closes the endpoint again, so a second close has to be harmless.
    endpoint->close();
    EXPECT_EQ(endpoint->openRequests(), 0u);
    EXPECT_EQ(endpoint->port(), 0);
    EXPECT_TRUE(waitUntil([&] { return open.closed(); }));
}

} // namespace

#pragma once

#include "app/FMetrics.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConfigurationProblems;
class FServerSocket;
class FSocket;
class MetricsRequest;

// The metrics endpoint: "GET /metrics" over HTTP answers every living metric in the Prometheus
// text format (version 0.0.4), "HEAD /metrics" the same head without the body, "/" a small page
// that links to the metrics. Another path gets 404; anything that is not a small GET or HEAD
// (another method, a body, bytes that are no request, more than kRequestLimit bytes) gets 400,
// and a request not complete within kRequestSeconds is closed. Each connection answers one
// request and is closed; a request whose sender closed its side right after it is still answered.
// At most kConnectionLimit connections are open at once: one more is closed at once, counted in
// "<prefix>_metrics_connections_refused_total" and said in a line (WRN0121) at most once per
// kRefusalLineSeconds.
//
// Everything runs on the event loop's non-blocking sockets: a scraper that reads slowly or not at
// all holds a bounded queue, never the relay.
//
// Life: constructed idle; listen opens the port (the endpoint is the listener's processor, so the
// two hold each other); close stops listening and drops every open request, which breaks that
// ring. The application closes it before it lets go.
class FMetricsEndpoint : public FObject {
public:
    static constexpr std::uint32_t kRequestLimit = 8192;
    static constexpr double kRequestSeconds = 5;
    static constexpr std::size_t kConnectionLimit = 16;
    static constexpr double kRefusalLineSeconds = 60;

    // prefix: the start of the endpoint's own metric names ("dravel").
    explicit FMetricsEndpoint(const std::string& prefix);

    FString* className() override;
    // ACCEPT_NOTIFY of the listener: the connection gets its request handler.
    void processEvent(FEvent* event) override;

    // Listens on the dotted address and port (0: the system chooses); false when it cannot.
    bool listen(std::int32_t port, const char* address);
    // The port listened on; 0 when not listening.
    std::int32_t port() const;
    void close();
    // A request handler whose connection has closed.
    void requestEnded(MetricsRequest* request);
    std::size_t openRequests() const { return _requests.size(); }
    // The program's build and process series, served while the endpoint lives.
    void keepProcessMetrics(const std::string& prefix, const std::string& version);

protected:
    ~FMetricsEndpoint() override;

private:
    // A connection over the limit: closed at once, counted, said now and then.
    void refuse(FSocket* accepted);

    FRef<FServerSocket> _listener;
    std::vector<FRef<MetricsRequest>> _requests;
    FMetric _refused;
    double _refusalSaidAt = -1;
    std::unique_ptr<FProcessMetrics> _processMetrics;
};

// "metricsPort" (0, the default: no endpoint; else 1 to 65535) and "metricsAddress" (a dotted
// IPv4 address, 127.0.0.1 by default) into gSettings; a value that cannot be taken is reported
// and the default kept.
void readMetricsSettings(ConfigurationProblems& problems);
// The endpoint the settings ask for: null when "metricsPort" is 0, or when the port cannot be had
// (ERR0120; the program runs on without it). Autoreleased.
FMetricsEndpoint* startMetricsEndpoint();

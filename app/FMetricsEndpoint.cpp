#include "app/FMetricsEndpoint.h"

#include "app/ConfigurationProblems.h"
#include "app/DottedAddress.h"
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "app/FMetrics.h"
#include "app/FProgramEntry.h"
#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "foundation/FTime.h"
#include "io/FServerSocket.h"
#include "io/FSocket.h"
#include "platform/Socket.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr std::uint32_t kReadSize = 4096;
// How often a connection whose answer still waits in its queue looks whether it has left.
constexpr double kDrainSeconds = 0.05;

const NumberRule kMetricsPortRule{[](int value) { return value >= 0 && value <= 65535; },
                                  "0 (no metrics endpoint) or 1 to 65535"};

// "Dravel", for the lines about the endpoint.
std::string programTitle() {
    std::string name = registeredProgram().name != nullptr ? registeredProgram().name : "the program";
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

std::string lowered(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string response(const char* status, const char* contentType, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string badRequest() {
    return response("400 Bad Request", "text/plain; charset=utf-8",
                    "Bad request: this endpoint answers a small GET or HEAD of /metrics only\n");
}

// The page at "/", as exporters have one: where the metrics are.
std::string indexPage() {
    std::string title = programTitle() + " metrics";
    return response("200 OK", "text/html; charset=utf-8",
                    "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
                        "</h1>\n<p><a href=\"/metrics\">Metrics</a> in the Prometheus text format.</p>\n"
                        "</body></html>\n");
}

// What a complete request head asks for: the metrics, the index page, another path, or nothing it
// can answer. A HEAD gets the GET's head alone.
std::string answerTo(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::size_t space = line.find(' ');
    std::size_t secondSpace = space == std::string_view::npos ? space : line.find(' ', space + 1);
    std::string_view method = line.substr(0, space);
    if (secondSpace == std::string_view::npos || (method != "GET" && method != "HEAD") ||
        line.substr(secondSpace + 1).substr(0, 7) != "HTTP/1." ||
        line.find(' ', secondSpace + 1) != std::string_view::npos) {
        return badRequest();
    }
    // A GET carries no body; one that says it does is no small GET.
    std::string headers = lowered(head.substr(line.size()));
    if (headers.find("\ntransfer-encoding:") != std::string::npos ||
        (headers.find("\ncontent-length:") != std::string::npos &&
         headers.find("\ncontent-length: 0\r") == std::string::npos &&
         headers.find("\ncontent-length: 0\n") == std::string::npos)) {
        return badRequest();
    }
    std::string_view target = line.substr(space + 1, secondSpace - space - 1);
    std::string_view path = target.substr(0, target.find('?'));
    std::string answer = path == "/metrics"
                             ? response("200 OK", "text/plain; version=0.0.4", metricsExposition())
                         : path == "/" ? indexPage()
                                       : response("404 Not Found", "text/plain; charset=utf-8",
                                                  "Not found: the metrics are at /metrics\n");
    if (method == "HEAD") {
        answer.resize(answer.find("\r\n\r\n") + 4);
    }
    return answer;
}

// Whether the bytes so far can still become a GET or HEAD request.
bool mayBeAnswered(const std::string& bytes) {
    for (std::string_view method : {"GET ", "HEAD "}) {
        std::size_t compared = std::min(bytes.size(), method.size());
        if (bytes.compare(0, compared, method.substr(0, compared)) == 0) {
            return true;
        }
    }
    return false;
}

// The end of a request head: the blank line.
bool headComplete(const std::string& bytes) {
    return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

} // namespace

// One connection to the endpoint: it reads one request head within the bounds, answers it and
// closes once the answer has left (or the bound has passed again).
//
// Life: reading, then sending, then closed; the endpoint holds it until it reports its end. It is
// the processor of its socket and the target of its timer, both of which it owns.
class MetricsRequest : public FObject {
public:
    explicit MetricsRequest(FMetricsEndpoint* endpoint)
        : _endpoint(endpoint), _timer(new FTimer(this, FMetricsEndpoint::kRequestSeconds)) {}

    // The accepted connection, already watched for reading; the request's bound starts.
    void attach(FSocket* socket) {
        _socket = FRef<FSocket>::retain(socket);
        _deadline = timerTime() + FMetricsEndpoint::kRequestSeconds;
        _timer->start();
    }

    FString* className() override { return checkedClassName("MetricsRequest"); }

    void processEvent(FEvent* event) override {
        FRef<MetricsRequest> alive = FRef<MetricsRequest>::retain(this);
        if (_state == State::closed) {
            return;
        }
        if (event->type() == SOCKET_NOTIFY) {
            readRequest();
        } else if (event->type() == TIMER_EVENT) {
            timeElapsed();
        }
    }

    void close() {
        if (_state == State::closed) {
            return;
        }
        _state = State::closed;
        _timer->stop();
        if (_socket) {
            _socket->close();
        }
        _endpoint->requestEnded(this);
    }

protected:
    ~MetricsRequest() override = default;

private:
    enum class State { reading, sending, closed };

    void readRequest() {
        if (_state != State::reading) {
            return;
        }
        FRef<FMutableData> buffer(new FMutableData());
        // What is there, but never more than the bound: a peer that floods cannot hold the loop.
        // Reading stops at the end of the head: a sender that closed its side right after it
        // would otherwise close the connection before the answer.
        bool ended = false;
        while (_request.size() <= FMetricsEndpoint::kRequestLimit && mayBeAnswered(_request) &&
               !headComplete(_request)) {
            long count = _socket->receive(buffer.get(), kReadSize);
            if (count <= 0) {
                ended = count == 0;
                break;
            }
            _request.append(reinterpret_cast<const char*>(buffer->bytes()), buffer->length());
        }
        if (_request.size() > FMetricsEndpoint::kRequestLimit || !mayBeAnswered(_request)) {
            // Not a GET or HEAD: no need to wait for the rest.
            send(badRequest());
        } else if (headComplete(_request)) {
            send(answerTo(_request));
        } else if (ended) {
            close();
        } else {
            _socket->watchForRead(0);
        }
    }

    void send(const std::string& answer) {
        _state = State::sending;
        // The answer gets a bound of its own to leave.
        _deadline = timerTime() + FMetricsEndpoint::kRequestSeconds;
        FRef<FData> bytes(new FData(answer.data(), static_cast<std::uint32_t>(answer.size())));
        if (!_socket->sendQueued(bytes.get(), static_cast<std::uint32_t>(answer.size()))) {
            close();
            return;
        }
        // Nothing more is read: bytes after the request are not looked at, and the sender's end
        // must not close the connection before the answer has left.
        closeWhenSent();
    }

    // Closes once the queue is empty; until then looks again shortly, within the bound.
    void closeWhenSent() {
        if (_socket->queuedLength() == 0 || timerTime() >= _deadline) {
            close();
            return;
        }
        _timer->setDelay(kDrainSeconds);
        _timer->start();
    }

    void timeElapsed() {
        if (_state == State::reading) {
            // A request that stalls would hold its connection for ever.
            close();
            return;
        }
        closeWhenSent();
    }

    FMetricsEndpoint* _endpoint;
    FRef<FSocket> _socket;
    FRef<FTimer> _timer;
    std::string _request;
    State _state = State::reading;
    double _deadline = 0;
};

FMetricsEndpoint::FMetricsEndpoint(const std::string& prefix)
    : _refused(prefix + "_metrics_connections_refused_total",
               "Connections to the metrics endpoint closed at once because " +
                   std::to_string(kConnectionLimit) + " were open",
               MetricType::counter) {}

FMetricsEndpoint::~FMetricsEndpoint() {
    close();
}

FString* FMetricsEndpoint::className() {
    return checkedClassName("FMetricsEndpoint");
}

bool FMetricsEndpoint::listen(std::int32_t port, const char* address) {
    close();
    // Room for every connection the endpoint serves at once: scrapers that come together wait in
    // the system's queue, not in its retries.
    _listener.reset(new FServerSocket(port, this, address, static_cast<int>(kConnectionLimit)));
    if (_listener->failed()) {
        _listener.reset();
        return false;
    }
    return true;
}

std::int32_t FMetricsEndpoint::port() const {
    return _listener ? _listener->port() : 0;
}

void FMetricsEndpoint::processEvent(FEvent* event) {
    if (event->type() != ACCEPT_NOTIFY || !_listener) {
        return;
    }
    if (_requests.size() >= kConnectionLimit) {
        refuse(_listener->accept(this));
        return;
    }
    // The socket's reports go to the request that owns it.
    FRef<MetricsRequest> request(new MetricsRequest(this));
    FSocket* accepted = _listener->accept(request.get());
    if (accepted == nullptr) {
        return;
    }
    request->attach(accepted);
    _requests.push_back(request);
}

void FMetricsEndpoint::refuse(FSocket* accepted) {
    if (accepted == nullptr) {
        return;
    }
    accepted->close();
    _refused.add();
    double now = timerTime();
    if (_refusalSaidAt >= 0 && now - _refusalSaidAt < kRefusalLineSeconds) {
        return;
    }
    _refusalSaidAt = now;
    FString* host = accepted->remoteHost();
    gSysLog->log("(WRN0121)%s: %d connections to the metrics endpoint are open, the most it serves at once: "
                 "closed one more from %s; %.0f refused so far (%s)\n",
                 programTitle().c_str(), static_cast<int>(kConnectionLimit),
                 host != nullptr ? host->cString() : "an unknown host", _refused.value(),
                 _refused.name().c_str());
}

void FMetricsEndpoint::keepProcessMetrics(const std::string& prefix, const std::string& version) {
    _processMetrics = std::make_unique<FProcessMetrics>(prefix, version);
}

void FMetricsEndpoint::requestEnded(MetricsRequest* request) {
    FRef<MetricsRequest> ending = FRef<MetricsRequest>::retain(request);
    std::erase_if(_requests, [request](const FRef<MetricsRequest>& open) { return open.get() == request; });
}

void FMetricsEndpoint::close() {
    _listener.reset();
    auto requests = std::move(_requests);
    for (auto& request : requests) {
        request->close();
    }
}

void readMetricsSettings(ConfigurationProblems& problems) {
    gSettings->setObjectForKey(FNumber::numberWithInt(0), FString::stringWithCString("metricsPort"));
    gSettings->setObjectForKey(FString::stringWithCString(kDefaultAddress),
                               FString::stringWithCString("metricsAddress"));
    readNumberSetting(problems, "metricsPort", kMetricsPortRule);
    FString* address = gConfig != nullptr ? gConfig->valueForKey("metricsAddress") : nullptr;
    if (address == nullptr) {
        return;
    }
    if (!isDottedAddress(address->cString())) {
        problems.warning("(WRN0120)Invalid value for key metricsAddress: \"%s\" is not a dotted IPv4 address "
                         "(such as 127.0.0.1); using %s\n",
                         address->cString(), kDefaultAddress);
        return;
    }
    gSettings->setObjectForKey(address, FString::stringWithCString("metricsAddress"));
}

FMetricsEndpoint* startMetricsEndpoint() {
    auto* port = dynamic_cast<FNumber*>(gSettings->objectForCStringKey("metricsPort"));
    auto* address = dynamic_cast<FString*>(gSettings->objectForCStringKey("metricsAddress"));
    if (port == nullptr || port->intValue() == 0) {
        return nullptr;
    }
    const char* dotted = address != nullptr ? address->cString() : kDefaultAddress;
    std::string prefix =
        metricPrefix(registeredProgram().name != nullptr ? registeredProgram().name : "program");
    FRef<FMetricsEndpoint> endpoint(new FMetricsEndpoint(prefix));
    endpoint->keepProcessMetrics(prefix, programVersion());
    if (!endpoint->listen(port->intValue(), dotted)) {
        gSysLog->log("(ERR0120)%s: could not get the metrics port %d on %s: %s; running without the metrics "
                     "endpoint until restarted\n",
                     programTitle().c_str(), port->intValue(), dotted,
                     platform::socketErrorText(platform::lastSocketError()).c_str());
        return nullptr;
    }
    gSysLog->log("%s serves its metrics at http://%s:%d/metrics\n", programTitle().c_str(), dotted,
                 endpoint->port());
    return endpoint.autorelease();
}

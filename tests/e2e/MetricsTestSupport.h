#pragma once

// What the end-to-end tests of the metrics endpoint share: a scrape over plain HTTP, its samples
// by name, the check of Debian's promtool, and a real Prometheus server on loopback that scrapes
// the program and answers queries.

#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"
#include "tests/e2e/CstaClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace e2e {

inline const std::string kPromtool = "/usr/bin/promtool";
inline const std::string kPrometheus = "/usr/bin/prometheus";

inline bool isProgram(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// A connection to a loopback port with a receive time-out of a few seconds; -1 when refused.
inline int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The whole answer to the request bytes on a loopback port (status line, headers, body); empty
// when nothing answered within a few seconds. With closeAfter the sender's side is shut with the
// request, so that its end arrives together with it.
inline std::string httpExchange(int port, const std::string& request, bool closeAfter = false) {
    int fd = connectLoopback(port);
    std::string answer;
    if (fd >= 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        if (closeAfter) {
            shutdown(fd, SHUT_WR);
        }
        char buffer[4096];
        ssize_t count = 0;
        while ((count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return answer;
}

inline std::string httpGet(int port, const std::string& path) {
    return httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline std::string bodyOf(const std::string& answer) {
    std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The samples of an exposition: "name{labels}" to the value written.
inline std::map<std::string, std::string> samplesOf(const std::string& exposition) {
    std::map<std::string, std::string> samples;
    std::istringstream lines(exposition);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t space = line.rfind(' ');
        if (!line.empty() && line[0] != '#' && space != std::string::npos) {
            samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return samples;
}

// Every expected sample has its value, and the exposition has the expected ones and `others` more.
inline void expectSamples(const std::string& exposition, const std::map<std::string, std::string>& expected,
                          std::size_t others) {
    std::map<std::string, std::string> samples = samplesOf(exposition);
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(samples[name], value) << name << "\n" << exposition;
    }
    EXPECT_EQ(samples.size(), expected.size() + others) << exposition;
}

// The series every exporter carries about its process.
inline constexpr std::size_t kProcessSeries = 6;

// Each process series is there with a value that fits a program that runs now.
inline void expectProcessSeries(const std::string& exposition) {
    std::map<std::string, std::string> samples = samplesOf(exposition);
    auto value = [&](const std::string& name) {
        EXPECT_NE(samples[name], "") << name << "\n" << exposition;
        return std::strtod(samples[name].c_str(), nullptr);
    };
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_GT(value("process_resident_memory_bytes"), 100000);
    EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
    EXPECT_GT(value("process_open_fds"), 3);
    EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    double started = value("process_start_time_seconds");
    double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The program started during the test.
    EXPECT_LE(started, now + 1);
    EXPECT_GE(started, now - 600);
}

// The head of an answer, up to the blank line.
inline std::string headOf(const std::string& answer) {
    std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? answer : answer.substr(0, at + 4);
}

// What every exporter answers, asked of the running program on its metrics port: the metrics for
// GET, their head alone for HEAD, also when the request's sender closed right after it, a page
// that links to them at "/", 404 elsewhere and 400 for what is no GET or HEAD.
inline void expectExporterAnswers(int port, const std::string& prefix) {
    const std::string metricsType = "Content-Type: text/plain; version=0.0.4\r\n";
    const std::string pageType = "Content-Type: text/html; charset=utf-8\r\n";
    const std::string buildInfo = prefix + "_build_info{version=\"1.0\"} 1\n";
    const struct {
        std::string request;
        bool closeAfter;
        const char* status;
        std::string headHas;
        std::string bodyHas; // empty: no body at all
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 200 OK", metricsType,
         buildInfo},
        {"GET /metrics HTTP/1.0\r\n\r\n", true, "HTTP/1.1 200 OK", metricsType,
         "\nprocess_start_time_seconds "},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", metricsType, ""},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", metricsType, ""},
        {"GET / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", pageType, "<a href=\"/metrics\">"},
        {"GET / HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", pageType, "<a href=\"/metrics\">"},
        {"HEAD / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", pageType, ""},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", "Connection: close\r\n",
         "/metrics"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false, "HTTP/1.1 400 Bad Request",
         "Connection: close\r\n", "GET or HEAD"},
        {"GET /metrics", true, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + (c.closeAfter ? " (closed after)" : ""));
        std::string answer = httpExchange(port, c.request, c.closeAfter);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << answer;
        std::string head = headOf(answer);
        std::string body = answer.substr(head.size());
        EXPECT_NE(head.find(c.headHas), std::string::npos) << answer;
        if (c.bodyHas.empty()) {
            EXPECT_EQ(body, "") << answer;
        } else {
            EXPECT_NE(body.find(c.bodyHas), std::string::npos) << answer;
        }
        if (c.request.rfind("HEAD ", 0) == 0) {
            // The head of the GET: the same length announced.
            std::string asGet = headOf(httpExchange(port, "GET" + c.request.substr(4)));
            EXPECT_EQ(head.substr(0, head.find("Content-Length:")),
                      asGet.substr(0, asGet.find("Content-Length:")));
            EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
        }
    }
}

// What promtool says of an exposition, and its exit status.
struct PromtoolVerdict {
    int status;
    std::string output;
};

inline PromtoolVerdict promtoolCheck(const TempDirectory& directory, const std::string& exposition) {
    directory.write("scrape.txt", exposition);
    std::string command = kPromtool + " check metrics < '" + directory.file("scrape.txt") + "' > '" +
                          directory.file("promtool.txt") + "' 2>&1";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, directory.read("promtool.txt")};
}

// A Prometheus server on a free loopback port, with its configuration and storage in a scratch
// directory, scraping one target every second.
class PrometheusServer {
public:
    PrometheusServer(const TempDirectory& directory, int targetPort)
        : _directory(directory), _port(freePort()) {
        std::ostringstream configuration;
        configuration << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      << "scrape_configs:\n  - job_name: link\n    static_configs:\n"
                      << "      - targets: ['127.0.0.1:" << targetPort << "']\n";
        directory.write("prometheus.yml", configuration.str());
        mkdir(directory.file("prometheus-data").c_str(), 0755);
        _server.setErrorFile(directory.file("prometheus.log"));
        _started = _server.start(kPrometheus,
                                 {kPrometheus, "--config.file=" + directory.file("prometheus.yml"),
                                  "--storage.tsdb.path=" + directory.file("prometheus-data"),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(_port)},
                                 {}, directory.path());
    }
    ~PrometheusServer() {
        if (_started) {
            _server.signal(SIGTERM);
            _server.wait();
        }
    }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // The answer of the HTTP API to an instant query, once its result is not empty; the last
    // answer when that did not happen within the guard.
    std::string queryUntilFound(const std::string& query) {
        std::string answer;
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (_started && std::chrono::steady_clock::now() < giveUp) {
            answer = bodyOf(httpGet(_port, "/api/v1/query?query=" + query));
            if (answer.find("\"status\":\"success\"") != std::string::npos &&
                answer.find("\"result\":[]") == std::string::npos &&
                answer.find("\"result\":[") != std::string::npos) {
                return answer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return answer;
    }

    std::string log() const { return _directory.read("prometheus.log"); }

private:
    const TempDirectory& _directory;
    int _port;
    ChildProcess _server;
    bool _started = false;
};

} // namespace e2e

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

// The whole answer to "GET <path>" on a loopback port (status line, headers, body); empty when
// nothing answered within a few seconds.
inline std::string httpGet(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t count = 0;
            while ((count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    close(fd);
    return answer;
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

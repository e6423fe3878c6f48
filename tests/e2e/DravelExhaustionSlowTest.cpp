// Dravel when the system says no: its descriptors run out while clients keep connecting. The
// listener pauses and says so once per pause, the relay goes on, and accepting resumes once
// descriptors are free again.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/MetricsTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>

namespace e2e {
namespace {

// A connection that is only opened, never used: it holds one of dravel's descriptors once
// accepted.
int connectIdle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

class DravelExhaustionTest : public DravelTest {
protected:
    std::string errors() const { return collectedErrors(_directory); }
};

TEST_F(DravelExhaustionTest, AListenerWithoutDescriptorsPausesSaysSoOnceAndResumes) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens a pipe for each check of an object's type: without descriptors
    // it takes every object for a bad one.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    startPbx();
    const int metricsPort = freePort();
    ASSERT_GT(metricsPort, 0);
    collectErrors(_dravel, _directory);
    startServer({{"metricsPort", std::to_string(metricsPort)}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(waitForLog("Sys.log", "Dravel serves its metrics"));

    // What dravel holds now, and one more for a log line: every further connection finds none.
    const int pid = _dravel.pid();
    const int held = openDescriptors(pid);
    ASSERT_GT(held, 0);
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit lowered{static_cast<rlim_t>(held + 1), before.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(connectIdle(metricsPort));
    }
    const std::string paused = "(WRN0130)Cannot accept a connection on TCP port " +
                               std::to_string(metricsPort) +
                               ": Too many open files; not accepting on it for 1 s (1 time since the last "
                               "accepted one)\n";
    ASSERT_TRUE(pumpUntil([&] { return errors().find(paused) != std::string::npos; })) << errors();

    // The relay goes on meanwhile, both ways.
    ASSERT_TRUE(client.send(raw(bytesOf({0x11}))));
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads().back(), bytesOf({0x11}));

    // Over a few pauses the lines stay one per pause: no line per failed try, no flood.
    ASSERT_TRUE(pumpUntil([&] { return occurrences(errors(), "(WRN0130)") >= 3; })) << errors();
    EXPECT_EQ(occurrences(errors(), "(WRN0130)"), 3u) << errors();
    EXPECT_LT(errors().size(), 16u * 1024) << errors();
    EXPECT_NE(errors().find("not accepting on it for 4 s (3 times since the last accepted one)\n"),
              std::string::npos)
        << errors();

    // Descriptors free again: the listener takes connections after its pause, and says so once.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    for (int fd : idle) {
        close(fd);
    }
    ASSERT_TRUE(pumpUntil([&] {
        return errors().find("(WRN0131)Accepting connections on TCP port " + std::to_string(metricsPort) +
                             " again, after 3 failed accepts over ") != std::string::npos;
    })) << errors();
    EXPECT_NE(bodyOf(httpGet(metricsPort, "/metrics")).find("dravel_link_up 1"), std::string::npos);
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e

// kolmar when its descriptors run out: the CSTA port pauses and says so once per pause, and the
// waiting client is served, with its call, once descriptors are free again.

#include "tests/e2e/KolmarTestSupport.h"

#include <sys/resource.h>

namespace e2e {
namespace {

class KolmarExhaustionTest : public KolmarTest {};

TEST_F(KolmarExhaustionTest, ACstaPortWithoutDescriptorsPausesAndServesTheClientAfterwards) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens a pipe for each check of an object's type: without descriptors
    // it takes every object for a bad one.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    startServer();
    const int pid = _kolmar.pid();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // Below what kolmar holds: no new descriptor at all, whatever is open for a moment.
    rlimit none{3, before.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);

    CstaClient client;
    ASSERT_TRUE(client.connectTo(_port)) << "queued by the system while kolmar cannot take it";
    const std::string port = std::to_string(_port);
    ASSERT_TRUE(waitUntil([&] {
        return errors().find(
                   "(WRN0130)Cannot accept a connection on TCP port " + port +
                   ": Too many open files; not accepting on it for 1 s (1 time since the last accepted "
                   "one)\n") != std::string::npos;
    })) << errors();

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] {
        return errors().find("(WRN0131)Accepting connections on TCP port " + port + " again, after ") !=
               std::string::npos;
    })) << errors();
    EXPECT_LE(occurrences(errors(), "(WRN0130)"), 3u) << "one line per pause: " << errors();
    ASSERT_TRUE(waitUntil([&] { return _gate.count("B3 connection up") == 1; })) << linkLog();
    ASSERT_TRUE(client.send(lanMessage({0x5a})));
    EXPECT_TRUE(pbxReceives(1));
    EXPECT_EQ(_sim->receivedData().back(), Bytes{0x5a});
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e

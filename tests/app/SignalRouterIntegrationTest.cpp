// Real signals raised in this process reach a stand-in frame through a real loop: each one once,
// on the loop's thread, as what it asks for, with its lines; none is lost while the loop is busy
// elsewhere or has not waited yet.

#include "app/FSignalRouter.h"
#include "platform/Signals.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using fdlooptest::FdLoopFixture;
using platform::SignalId;

// Records what the router asked of it and on which thread.
class FakeFrame : public SignalTarget {
public:
    void signalledReload() override { record("reload"); }
    void signalledStop() override { record("stop"); }
    void signalledFault() override { record("fault"); }

    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    // Runs after each call is recorded.
    std::function<void(const std::string&)> onCall;

private:
    void record(const char* kind) {
        calls.emplace_back(kind);
        threads.push_back(std::this_thread::get_id());
        if (onCall) {
            onCall(kind);
        }
    }
};

int number(SignalId id) {
    return platform::signalNumber(id);
}

// The handler runs on the thread that raises the signal, never on the loop's.
void raiseElsewhere(int signal) {
    std::thread([signal] { std::raise(signal); }).join();
}

class SignalRouterTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        router = std::make_unique<FSignalRouter>(frame);
        router->installHandlers();
    }

    void TearDown() override {
        router->restoreDefaults();
        while (platform::takeRememberedSignal() != 0) {
        }
        router.reset();
        FdLoopFixture::TearDown();
    }

    // Runs the loop until the frame was asked count times and the lines were written.
    bool handled(std::size_t count, const std::vector<std::string>& lines) {
        return waitUntil([&] {
            return frame.calls.size() >= count &&
                   std::all_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return !logLinesContaining(line).empty(); });
        });
    }

    static std::vector<std::string> sorted(std::vector<std::string> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    FakeFrame frame;
    std::unique_ptr<FSignalRouter> router;
};

struct SignalCase {
    SignalId id;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    bool stops;
};

std::vector<SignalCase> signalCases() {
    const std::string abort = std::to_string(number(SignalId::Abort));
    std::vector<SignalCase> cases = {
        {SignalId::Interrupt, {"stop"}, {"FApplication exit_server requested (2, SIGINT)\n"}, true},
        {SignalId::Terminate, {"stop"}, {"FApplication exit_server requested (15, SIGTERM)\n"}, true},
        {SignalId::Abort,
         {"fault"},
         {"just_die: ***Signal caught (SIGABRT), exiting.\n",
          "(ERR0018)Signal caught: just_die " + abort + "\n"},
         false},
    };
#ifndef _WIN32
    // Windows has neither a hang-up nor a broken-pipe signal.
    cases.push_back({SignalId::Hangup, {"reload"}, {}, false});
    cases.push_back({SignalId::Pipe,
                     {},
                     {"timeout: ***SIGPIPE caught.\n", "(ERR0015)Signal caught: timeout 13\n"},
                     false});
#endif
    return cases;
}

TEST_F(SignalRouterTest, EachSignalAsksTheFrameOnceOnTheLoopsThreadWithItsLines) {
    for (const SignalCase& signal : signalCases()) {
        SCOPED_TRACE(platform::signalName(number(signal.id)));
        frame.calls.clear();
        frame.threads.clear();
        eventtest::gLogLines.clear();
        eventtest::clearRequestFlags();
        raiseElsewhere(number(signal.id));
        ASSERT_TRUE(handled(signal.calls.size(), signal.lines)) << frame.calls.size();
        idlePasses();
        EXPECT_EQ(frame.calls, signal.calls);
        for (std::thread::id thread : frame.threads) {
            EXPECT_EQ(thread, std::this_thread::get_id());
        }
        EXPECT_EQ(eventtest::gLogLines, signal.lines);
        EXPECT_EQ(gStopRequested != 0, signal.stops);
    }
}

#ifndef _WIN32
TEST_F(SignalRouterTest, ABrokenPipeIsIgnoredFromThenOn) {
    raiseElsewhere(SIGPIPE);
    ASSERT_TRUE(handled(0, {"(ERR0015)Signal caught: timeout 13\n"}));
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    raiseElsewhere(SIGPIPE);
    idlePasses();
    EXPECT_EQ(logLinesContaining("ERR0015").size(), 1u);
}
#endif

TEST_F(SignalRouterTest, SignalsCaughtBeforeTheLoopWaitsAreEachHandled) {
    // Each caught twice: the handler stays in place (Windows' C runtime would put the default back).
    std::vector<int> raised = {number(SignalId::Terminate), number(SignalId::Abort),
                               number(SignalId::Interrupt), number(SignalId::Interrupt),
                               number(SignalId::Abort)};
    std::vector<std::string> expected = {"stop", "fault", "stop", "stop", "fault"};
#ifndef _WIN32
    raised.insert(raised.end(), {SIGHUP, SIGHUP});
    expected.insert(expected.end(), {"reload", "reload"});
#endif
    for (int signal : raised) {
        raiseElsewhere(signal);
    }
    ASSERT_TRUE(handled(expected.size(), {})) << frame.calls.size();
    idlePasses();
    EXPECT_EQ(sorted(frame.calls), sorted(expected));
    EXPECT_EQ(logLinesContaining("exit_server requested").size(),
              static_cast<std::size_t>(std::count(expected.begin(), expected.end(), "stop")));
}

TEST_F(SignalRouterTest, ASignalCaughtWhileTheFrameWorksIsHandledToo) {
    // As a stop that arrives while the frame is busy with the signal before it.
    frame.onCall = [](const std::string& kind) {
        if (kind == "fault") {
            raiseElsewhere(number(SignalId::Terminate));
        }
    };
    raiseElsewhere(number(SignalId::Abort));
    ASSERT_TRUE(handled(2, {})) << frame.calls.size();
    idlePasses();
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"fault", "stop"}));
}

TEST_F(SignalRouterTest, ASegmentationFaultEndsAtOnceWithItsLines) {
    EXPECT_EXIT(std::raise(number(SignalId::SegmentationFault)), ::testing::ExitedWithCode(1),
                "just_die: \\*\\*\\*Signal caught \\(SIGSEGV\\), exiting\\.\n\\(ERR0018\\)Signal caught: "
                "just_die 11\n");
    EXPECT_TRUE(frame.calls.empty());
}

} // namespace

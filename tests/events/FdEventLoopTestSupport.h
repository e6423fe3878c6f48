#pragma once

// A real FdEventLoop with the small test application, the logs captured and the request flags
// clean: the fixture of the tests of the loop, the sockets and the serial port handle.

#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "tests/events/EventTestSupport.h"
#include "tests/platform/SocketPass.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fdlooptest {

using sockettest::kSocketPassMillis;

class FdLoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        eventtest::clearRequestFlags();
        eventtest::gLogLines.clear();
        _savedLog = std::exchange(gLog, new FLog());
        _savedSysLog = std::exchange(gSysLog, new FSysLog());
        _savedCallback = std::exchange(gLogCallback, eventtest::captureLogLine);
        loop = FRef<FdEventLoop>(new FdEventLoop());
        application = FRef<eventtest::TestApplication>(new eventtest::TestApplication(&journal, loop.get()));
    }

    void TearDown() override {
        loop->releaseHandles();
        application.reset();
        loop.reset();
        _recorders.clear();
        eventtest::releaseNotificationGlobals();
        gLogCallback = _savedCallback;
        FRef<FLog> log(std::exchange(gLog, _savedLog));
        FRef<FSysLog> sysLog(std::exchange(gSysLog, _savedSysLog));
        eventtest::clearRequestFlags();
        platform::setWallClockHook(nullptr);
    }

    // Hands every queued event to its processor, as the running loop would.
    void dispatch() {
        while (loop->hasQueuedEvents()) {
            loop->processEvent(loop->getNextEvent());
        }
        FAutoreleasePool::currentPool()->drain();
    }

    // Waits and dispatches until the condition holds. The waits are bounded so that a fault shows
    // as a failed expectation rather than a test that never ends.
    bool waitUntil(const std::function<bool()>& done, int passes = 400) {
        for (int pass = 0; pass < passes && !done(); ++pass) {
            loop->wait(50);
            dispatch();
        }
        return done();
    }

    // Passes of the loop that only look (nothing is expected to happen).
    void idlePasses(int passes = 5) {
        for (int pass = 0; pass < passes; ++pass) {
            loop->wait(0);
            dispatch();
        }
    }

    // The journal entries of the events the processors received ("<label> event <type>"), in
    // order; only those of one processor when a label is given.
    std::vector<std::string> eventsOf(const std::string& label = "") const {
        std::vector<std::string> found;
        for (const auto& entry : journal) {
            std::size_t at = entry.find(" event ");
            if (at != std::string::npos && (label.empty() || entry.compare(0, at, label) == 0)) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // A recorder that lives as long as the test.
    eventtest::Recorder* recorder(const std::string& label) {
        _recorders.emplace_back(new eventtest::Recorder(&journal, label));
        return _recorders.back().get();
    }

    static std::vector<std::string> logLinesContaining(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& line : eventtest::gLogLines) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    eventtest::Journal journal;
    FRef<FdEventLoop> loop;
    FRef<eventtest::TestApplication> application;

private:
    std::vector<FRef<eventtest::Recorder>> _recorders;
    FLog* _savedLog = nullptr;
    FSysLog* _savedSysLog = nullptr;
    FLogCallback _savedCallback = nullptr;
};

} // namespace fdlooptest

#include "events/FTimer.h"
#include "foundation/FList.h"
#include "io/FileHandle.h"
#include "tests/events/FdEventLoopTestSupport.h"
#include "tests/platform/SocketPair.h"

#include <atomic>
#include <chrono>
#include <thread>

using fdlooptest::FdLoopFixture;

namespace {

// What the watchers of one test were told, in order.
struct WatchScript {
    std::vector<std::string> calls;
};

// A watcher that asks for what the test sets and writes down what it heard: its name, then " r",
// " w", " s" for readable, writable, signalled. The action runs after that.
class TestWatcher : public FObject, public FLoopWatcher {
public:
    TestWatcher(WatchScript* script, std::string name, FWatchRequest request,
                std::function<void()> action = {})
        : request(request), _script(script), _name(std::move(name)), _action(std::move(action)) {}

    FWatchRequest watchRequest() override { return request; }
    void receivedEvent(const FWatchResult& result) override {
        _script->calls.push_back(_name + (result.readable ? " r" : "") + (result.writable ? " w" : "") +
                                 (result.signalled ? " s" : ""));
        if (_action) {
            _action();
        }
    }

    FWatchRequest request;

protected:
    ~TestWatcher() override = default;

private:
    WatchScript* _script;
    std::string _name;
    std::function<void()> _action;
};

FWatchRequest readOf(int socket) {
    return {.socket = socket, .forRead = true};
}

FWatchRequest writeOf(int socket) {
    return {.socket = socket, .forWrite = true};
}

class FdEventLoopTest : public FdLoopFixture {
protected:
    // Runs one pass and answers the calls it made.
    std::vector<std::string> pass(int milliseconds = fdlooptest::kSocketPassMillis) {
        script.calls.clear();
        loop->wait(milliseconds);
        return script.calls;
    }

    // A watcher the fixture keeps alive; the loop is not told of it.
    TestWatcher* watcher(std::string name, FWatchRequest request, std::function<void()> action = {}) {
        _watchers.emplace_back(new TestWatcher(&script, std::move(name), request, std::move(action)));
        return _watchers.back().get();
    }

    TestWatcher* watched(std::string name, FWatchRequest request, std::function<void()> action = {}) {
        TestWatcher* added = watcher(std::move(name), request, std::move(action));
        loop->addWatcher(added);
        return added;
    }

    WatchScript script;

private:
    std::vector<FRef<TestWatcher>> _watchers;
};

TEST_F(FdEventLoopTest, AnEndlessWaitSleepsUntilAnotherThreadSetsTheInterrupt) {
    SocketPair idle;
    watched("idle", readOf(idle.a));
    std::atomic<bool> requested{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        requested = true;
        requestEventLoopStop();
        loop->interruptEvent().set();
    });
    EXPECT_TRUE(pass(-1).empty());
    EXPECT_TRUE(requested);
    other.join();
    EXPECT_FALSE(loop->interruptEvent().isSet());
    EXPECT_FALSE(loop->hasQueuedEvents());

    // The request the other thread made is seen by the next fetch.
    FEvent* next = loop->getNextEvent();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->type(), SHUTDOWN_EVENT);
}

TEST_F(FdEventLoopTest, ADueTimerShortensTheWaitAndPostsItsEventFirst) {
    eventtest::setFrameworkTime(10.0);
    platform::setWallClockHook(eventtest::manualClock);
    FRef<FTimer> timer(new FTimer(recorder("timer"), 5.0));
    timer->start();

    // Not due yet: an endless wait still ends, at the latest when the timer is due, without event.
    eventtest::setFrameworkTime(14.98);
    loop->wait(-1);
    EXPECT_FALSE(loop->hasQueuedEvents());

    // Due, with a socket ready in the same pass: the timer's event is queued before the wait.
    eventtest::setFrameworkTime(15.0);
    SocketPair ready;
    ASSERT_TRUE(ready.makeReadable());
    eventtest::Recorder* socketProcessor = recorder("socket");
    TestWatcher* readyWatcher = watched("ready", readOf(ready.a), [&] {
        FRef<FEvent> event(new FEvent());
        event->setType(SOCKET_NOTIFY);
        event->setProcessor(socketProcessor);
        loop->postEvent(event.get());
    });
    loop->wait(-1);
#ifdef _WIN32
    // The due timer made that pass's time-out 0, which may have cancelled the select thread before
    // it reported the socket.
    if (script.calls.empty()) {
        loop->wait(fdlooptest::kSocketPassMillis);
    }
#endif
    dispatch();
    const std::vector<std::string> expected = {"timer event 0", "socket event 1400"};
    EXPECT_EQ(eventsOf(), expected);

    // With only a due timer and nothing else, the endless wait returns too.
    timer->start();
    eventtest::setFrameworkTime(20.0);
    loop->removeWatcher(readyWatcher);
    loop->wait(-1);
    dispatch();
    EXPECT_EQ(eventsOf("timer").size(), 2u);
}

TEST_F(FdEventLoopTest, WatchersHearOfTheReadinessTheyAskedFor) {
    SocketPair withData;
    SocketPair idle;
    SocketPair twice;
    SocketPair later;
    ASSERT_TRUE(withData.makeReadable());
    ASSERT_TRUE(twice.makeReadable());
    ASSERT_TRUE(later.makeReadable());
    TestWatcher* reader = watched("reader", readOf(withData.a));
    watched("idle reader", readOf(idle.a));
    TestWatcher* idleWriter = watched("idle writer", writeOf(idle.b));
    // A watcher added again keeps its one place and is called once.
    TestWatcher* again = watched("again", readOf(twice.a));
    watched("after", readOf(later.a));
    loop->addWatcher(again);
    EXPECT_EQ(loop->watcherCount(), 5u);
    const std::vector<std::string> expected = {"reader r", "idle writer w", "again r", "after r"};
    EXPECT_EQ(pass(), expected);

    // What a watcher asks for is asked before every wait.
    reader->request.forRead = false;
    idleWriter->request = readOf(idle.b);
    const std::vector<std::string> changed = {"again r", "after r"};
    EXPECT_EQ(pass(), changed);

    loop->releaseHandles();
    EXPECT_EQ(loop->watcherCount(), 0u);
    EXPECT_TRUE(pass().empty());
}

TEST_F(FdEventLoopTest, WatchersMayRemoveAndAddWatchersDuringAPass) {
    SocketPair pairs[3];
    for (const auto& pair : pairs) {
        ASSERT_TRUE(pair.makeReadable());
    }
    TestWatcher* added = watcher("added", readOf(pairs[2].a));
    TestWatcher* removesItself = nullptr;
    removesItself =
        watched("removes itself", readOf(pairs[0].a), [&] { loop->removeWatcher(removesItself); });
    watched("adds", readOf(pairs[1].a), [&] { loop->addWatcher(added); });
    watched("later", writeOf(pairs[2].b));
    // Removing itself disturbs no one; a watcher added during the pass waits for the next.
    const std::vector<std::string> firstPass = {"removes itself r", "adds r", "later w"};
    EXPECT_EQ(pass(), firstPass);
    EXPECT_FALSE(loop->isWatching(removesItself));
    const std::vector<std::string> secondPass = {"adds r", "later w", "added r"};
    EXPECT_EQ(pass(), secondPass);
}

TEST_F(FdEventLoopTest, AWatcherRemovedEarlierInThePassIsNotCalled) {
    // Its owner may be gone already.
    SocketPair pairs[2];
    ASSERT_TRUE(pairs[0].makeReadable());
    ASSERT_TRUE(pairs[1].makeReadable());
    TestWatcher* victim = watcher("victim", readOf(pairs[1].a));
    watched("remover", readOf(pairs[0].a), [&] { loop->removeWatcher(victim); });
    loop->addWatcher(victim);
    EXPECT_EQ(pass(), std::vector<std::string>{"remover r"});
}

TEST_F(FdEventLoopTest, AWatcherThatClosedItsDescriptorDuringThePassHearsNothingOfIt) {
    // The number may be reused at once (an accept of an earlier watcher).
    SocketPair pairs[2];
    ASSERT_TRUE(pairs[0].makeReadable());
    ASSERT_TRUE(pairs[1].makeReadable());
    TestWatcher* closes = watcher("closes", readOf(pairs[1].a));
    watched("first", readOf(pairs[0].a), [&] { closes->request = {}; });
    loop->addWatcher(closes);
    EXPECT_EQ(pass(), std::vector<std::string>{"first r"});
    EXPECT_FALSE(loop->isWatching(closes));
}

TEST_F(FdEventLoopTest, AWatcherThatWantsNothingForNowStaysInTheLoopAndIsNotWaitedOn) {
    // A socket between one read report and the next request; a device between a report and the
    // observer's next request.
    SocketPair ready;
    ASSERT_TRUE(ready.makeReadable());
    TestWatcher* quiet = watched("quiet", {.socket = ready.a});
    TestWatcher* paused = watched("paused", {.paused = true});
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(loop->isWatching(quiet));
    EXPECT_TRUE(loop->isWatching(paused));

    // Asking again is enough: the next wait watches for it.
    quiet->request.forRead = true;
    EXPECT_EQ(pass(), std::vector<std::string>{"quiet r"});
    quiet->request.forRead = false;
    EXPECT_TRUE(pass().empty());
    paused->request = {};
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(loop->isWatching(paused));
    EXPECT_TRUE(loop->isWatching(quiet));
}

// A TCP handle as the loop sees it.
class FakeHandle : public FileHandle {
public:
    FakeHandle(std::string name, int fd, bool read, bool write, std::vector<std::string>* calls,
               bool* destroyed)
        : FileHandle(nullptr), _name(std::move(name)), _fd(fd), _read(read), _write(write), _calls(calls),
          _destroyed(destroyed) {}

    int fd() override { return _fd; }
    bool isSelectRead() override { return _read; }
    bool isSelectWrite() override { return _write; }
    void handleSelect(int fd, bool writable, bool readable) override {
        _calls->push_back(_name + " " + std::to_string(fd == _fd) + std::to_string(writable) +
                          std::to_string(readable));
        if (closeOnSelect) {
            _fd = -1;
        }
    }

    void closeNow() { _fd = -1; }
    bool closeOnSelect = false;

protected:
    ~FakeHandle() override { *_destroyed = true; }

private:
    std::string _name;
    int _fd;
    bool _read;
    bool _write;
    std::vector<std::string>* _calls;
    bool* _destroyed;
};

TEST_F(FdEventLoopTest, TcpHandlesAreHeldUntilTheyCloseAndToldWhatTheWaitFound) {
    SocketPair ready;
    SocketPair idle;
    ASSERT_TRUE(ready.makeReadable());
    std::vector<std::string> calls;
    bool destroyed[4] = {};
    auto add = [&](const char* name, int fd, bool read, bool write, bool* gone) {
        FRef<FakeHandle> handle(new FakeHandle(name, fd, read, write, &calls, gone));
        loop->addWatcher(handle.get(), handle.get());
        return handle.get();
    };
    FakeHandle* reader = add("reader", ready.a, true, false, &destroyed[0]);
    add("waiting", idle.a, true, false, &destroyed[1]);
    add("writer", idle.b, false, true, &destroyed[2]);
    FakeHandle* closed = add("closed", idle.b, true, true, &destroyed[3]);
    closed->closeNow();
    reader->closeOnSelect = true;

    loop->wait(fdlooptest::kSocketPassMillis);
    // The closed handle left the loop before the wait and was never called; the ready ones hear.
    const std::vector<std::string> expected = {"reader 101", "writer 110"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(destroyed[3]);
    // The reader closed itself while handling the select and was dropped afterwards.
    EXPECT_TRUE(destroyed[0]);
    EXPECT_EQ(loop->watcherCount(), 2u);

    // A wait that found nothing tells no handle.
    calls.clear();
    SocketPair quiet;
    FRef<FakeHandle> lone(new FakeHandle("lone", quiet.a, true, false, &calls, &destroyed[1]));
    loop->releaseHandles();
    loop->addWatcher(lone.get(), lone.get());
    loop->wait(fdlooptest::kSocketPassMillis);
    EXPECT_TRUE(calls.empty());

    loop->releaseHandles();
    EXPECT_EQ(loop->watcherCount(), 0u);
}

TEST_F(FdEventLoopTest, AHandleThatLeavesAndComesBackIsHeldOnlyWhileWatched) {
    // As the serial handle does with every read: it leaves and is added again, here each time
    // as a new handle that only the loop holds; each is let go as its registration ends.
    SocketPair line;
    ASSERT_TRUE(line.makeReadable());
    std::vector<std::string> calls;
    for (int round = 0; round < 3; ++round) {
        bool destroyed = false;
        FakeHandle* handle = new FakeHandle("h", line.a, true, false, &calls, &destroyed);
        loop->addWatcher(handle, handle);
        handle->release();
        loop->wait(fdlooptest::kSocketPassMillis);
        EXPECT_FALSE(destroyed);
        loop->removeWatcher(handle);
        EXPECT_TRUE(destroyed);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"h 101", "h 101", "h 101"}));
    EXPECT_EQ(loop->watcherCount(), 0u);
}

TEST_F(FdEventLoopTest, AWatcherOfASignalledHandleIsToldAndAClosedOneLeaves) {
    platform::ManualResetEvent event;
    TestWatcher* signalled = watched("handle", {.handle = event.waitHandle()});
    TestWatcher* closed = watched("closed", {});
    idlePasses();
    EXPECT_FALSE(loop->isWatching(closed));
    EXPECT_TRUE(loop->isWatching(signalled));
    EXPECT_TRUE(pass(0).empty());

    // The handle stays set: every wait tells the watcher until it stops asking.
    event.set();
    EXPECT_EQ(pass(-1), std::vector<std::string>{"handle s"});
    EXPECT_EQ(pass(-1), std::vector<std::string>{"handle s"});
    loop->removeWatcher(signalled);
    EXPECT_TRUE(pass(0).empty());
}

} // namespace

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

// What watch callbacks did, and what they are to do, for one test.
struct WatchScript;

struct Watcher {
    WatchScript* script;
    std::string name;
    std::function<void()> action;
};

struct WatchScript {
    FdEventLoop* loop;
    std::vector<std::string> calls;
};

void recordCall(int, void* userData, bool writable, bool readable) {
    auto* watcher = static_cast<Watcher*>(userData);
    watcher->script->calls.push_back(watcher->name + (readable ? " r" : "") + (writable ? " w" : ""));
    if (watcher->action) {
        watcher->action();
    }
}

class FdEventLoopTest : public FdLoopFixture {
protected:
    // Runs one pass and answers the callbacks it made.
    std::vector<std::string> pass(int milliseconds = fdlooptest::kSocketPassMillis) {
        script.calls.clear();
        loop->wait(milliseconds);
        return script.calls;
    }

    WatchScript script{nullptr, {}};
};

TEST_F(FdEventLoopTest, AnEndlessWaitSleepsUntilAnotherThreadSetsTheInterrupt) {
    SocketPair idle;
    Watcher watcher{&script, "idle", {}};
    loop->addSocketWatch(idle.a, recordCall, &watcher, 0);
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
    Watcher watcher{&script, "ready", [&] {
                        FRef<FEvent> event(new FEvent());
                        event->setType(SOCKET_NOTIFY);
                        event->setProcessor(socketProcessor);
                        loop->postEvent(event.get());
                    }};
    loop->addSocketWatch(ready.a, recordCall, &watcher, 0);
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
    loop->removeSocketWatch(ready.a);
    loop->wait(-1);
    dispatch();
    EXPECT_EQ(eventsOf("timer").size(), 2u);
}

TEST_F(FdEventLoopTest, WatchesHearOfTheReadinessTheyAskedFor) {
    SocketPair withData;
    SocketPair idle;
    SocketPair replaced;
    ASSERT_TRUE(withData.makeReadable());
    ASSERT_TRUE(replaced.makeReadable());
    Watcher reader{&script, "reader", {}};
    Watcher idleReader{&script, "idle reader", {}};
    Watcher idleWriter{&script, "idle writer", {}};
    Watcher first{&script, "first", {}};
    Watcher second{&script, "second", {}};
    loop->addSocketWatch(withData.a, recordCall, &reader, 0);
    loop->addSocketWatch(idle.a, recordCall, &idleReader, 0);
    loop->addSocketWatch(idle.b, recordCall, &idleWriter, kSocketWatchForWrite);
    // A descriptor has one watch: the second registration replaces the first.
    loop->addSocketWatch(replaced.a, recordCall, &first, 0);
    loop->addSocketWatch(replaced.a, recordCall, &second, 0);
    const std::vector<std::string> expected = {"reader r", "idle writer w", "second r"};
    EXPECT_EQ(pass(), expected);

    loop->removeSocketWatch(withData.a);
    loop->removeSocketWatch(idle.b);
    loop->removeSocketWatch(replaced.a);
    EXPECT_TRUE(pass().empty());
}

TEST_F(FdEventLoopTest, CallbacksMayRemoveAndAddWatchesDuringAPass) {
    SocketPair pairs[3];
    for (const auto& pair : pairs) {
        ASSERT_TRUE(pair.makeReadable());
    }
    Watcher added{&script, "added", {}};
    bool addedOnce = false;
    Watcher removesItself{&script, "removes itself", [&] { loop->removeSocketWatch(pairs[0].a); }};
    Watcher adds{&script, "adds", [&] {
                     if (!std::exchange(addedOnce, true)) {
                         loop->addSocketWatch(pairs[2].a, recordCall, &added, 0);
                     }
                 }};
    Watcher later{&script, "later", {}};
    loop->addSocketWatch(pairs[0].a, recordCall, &removesItself, 0);
    loop->addSocketWatch(pairs[1].a, recordCall, &adds, 0);
    loop->addSocketWatch(pairs[2].b, recordCall, &later, kSocketWatchForWrite);
    // Removing its own watch disturbs no one; a watch added during the pass waits for the next.
    const std::vector<std::string> firstPass = {"removes itself r", "adds r", "later w"};
    EXPECT_EQ(pass(), firstPass);
    const std::vector<std::string> secondPass = {"adds r", "later w", "added r"};
    EXPECT_EQ(pass(), secondPass);
}

TEST_F(FdEventLoopTest, AWatchRemovedEarlierInThePassIsNotCalled) {
    // Its owner may be gone already, and with it the user data.
    SocketPair pairs[2];
    ASSERT_TRUE(pairs[0].makeReadable());
    ASSERT_TRUE(pairs[1].makeReadable());
    Watcher victim{&script, "victim", {}};
    Watcher remover{&script, "remover", [&] { loop->removeSocketWatch(pairs[1].a); }};
    loop->addSocketWatch(pairs[0].a, recordCall, &remover, 0);
    loop->addSocketWatch(pairs[1].a, recordCall, &victim, 0);
    EXPECT_EQ(pass(), std::vector<std::string>{"remover r"});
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

TEST_F(FdEventLoopTest, TcpHandlesAreAskedBeforeAndToldAfterEveryWaitThatFoundSomething) {
    SocketPair ready;
    SocketPair idle;
    ASSERT_TRUE(ready.makeReadable());
    std::vector<std::string> calls;
    bool destroyed[4] = {};
    auto add = [&](const char* name, int fd, bool read, bool write, bool* gone) {
        FRef<FakeHandle> handle(new FakeHandle(name, fd, read, write, &calls, gone));
        gFileHandles->addObject(handle.get());
        return handle.get();
    };
    FakeHandle* reader = add("reader", ready.a, true, false, &destroyed[0]);
    add("waiting", idle.a, true, false, &destroyed[1]);
    add("writer", idle.b, false, true, &destroyed[2]);
    FakeHandle* closed = add("closed", idle.b, true, true, &destroyed[3]);
    closed->closeNow();
    reader->closeOnSelect = true;

    loop->wait(fdlooptest::kSocketPassMillis);
    // The closed handle left the list before the wait and was never called; every other handle
    // hears, with both flags false when it was not ready.
    const std::vector<std::string> expected = {"reader 101", "waiting 100", "writer 110"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(destroyed[3]);
    // The reader closed itself while handling the select and was dropped afterwards.
    EXPECT_TRUE(destroyed[0]);
    EXPECT_EQ(gFileHandles->count(), 2u);

    // A wait that found nothing tells no handle.
    calls.clear();
    SocketPair quiet;
    FRef<FakeHandle> lone(new FakeHandle("lone", quiet.a, true, false, &calls, &destroyed[1]));
    loop->releaseHandles();
    gFileHandles->addObject(lone.get());
    loop->wait(fdlooptest::kSocketPassMillis);
    EXPECT_TRUE(calls.empty());

    loop->releaseHandles();
    EXPECT_EQ(gFileHandles->count(), 0u);
}

// A wait source with a handle a test sets.
class FakeSource : public FObject, public FWaitSource {
public:
    explicit FakeSource(eventtest::Journal* journal, bool withHandle = true)
        : _journal(journal), _withHandle(withHandle) {}

    platform::WaitHandle waitHandle() override {
        return _withHandle ? event.waitHandle() : platform::kNoWaitHandle;
    }
    void processEvent(FEvent* received) override {
        _journal->push_back("source event " + std::to_string(received->type()));
    }

    platform::ManualResetEvent event;

protected:
    ~FakeSource() override = default;

private:
    eventtest::Journal* _journal;
    bool _withHandle;
};

TEST_F(FdEventLoopTest, ASignalledSourceGetsOneEventAndLeavesTheSourceList) {
    FRef<FakeSource> source(new FakeSource(&journal));
    FRef<FakeSource> withoutHandle(new FakeSource(&journal, false));
    FRef<FObject> plainObject(new FObject());
    loop->addSource(source.get());
    loop->addSource(withoutHandle.get());
    loop->addSource(plainObject.get());

    idlePasses();
    EXPECT_TRUE(eventsOf("source").empty());
    EXPECT_EQ(loop->sources()->count(), 3u);

    // The handle stays set, as a device's would while nobody has read: still only one event.
    source->event.set();
    loop->wait(-1);
    idlePasses();
    EXPECT_EQ(eventsOf("source"), std::vector<std::string>{"source event 1600"});
    EXPECT_EQ(loop->sources()->count(), 2u);

    // Registered again, it is waited on again.
    loop->addSource(source.get());
    loop->wait(-1);
    dispatch();
    EXPECT_EQ(eventsOf("source").size(), 2u);
}

} // namespace

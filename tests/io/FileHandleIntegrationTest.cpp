#include "events/FEvent.h"
#include "events/FNotification.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "io/FFileHandle.h"
#include "platform/SerialPort.h"
#include "platform/WaitHandle.h"
#include "tests/events/FdEventLoopTestSupport.h"
#include "tests/platform/PseudoTerminal.h"

#include <cerrno>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

using fdlooptest::FdLoopFixture;

namespace {

#ifdef _WIN32
// The system's own texts, with their numbers, as Wine words them.
const char* const kClosedText = "Invalid handle. (0x6)";
const char* const kHungUpText = "Not ready. (0x15)";
const char* const kMissingDevice = "COM19";
#else
const char* const kHungUpText = "Input/output error (0x5)";
const char* const kClosedText = "Bad file descriptor (0x9)";
const char* const kMissingDevice = "/dev/no-such-serial-device";
#endif

const char* const kReadCompletion = "FFileHandleReadCompletionNotification";

// A pseudo-terminal as the serial device, an FFileHandle on it, and an observer that collects the
// bytes of every read completion and asks for more, as the V.24 link does.
class FileHandleTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        ASSERT_TRUE(line.isOpen());
        int error = 0;
        port = platform::openSerialPort(line.slavePath().c_str(), &error);
        ASSERT_NE(port, platform::kNoSerialHandle);
        ASSERT_TRUE(platform::setSerialSettings(port, platform::SerialSettings{}));
        handle = FRef<FFileHandle>(new FFileHandle(port, true));
        observer = recorder("observer");
        observer->onNotification = [this](FNotification* notification) {
            EXPECT_EQ(notification->object(), handle.get());
            auto* userInfo = static_cast<FDictionary*>(notification->userInfo());
            auto* data = static_cast<FData*>(
                userInfo->objectForKey(eventtest::str("FFileHandleNotificationDataItem")));
            ASSERT_NE(data, nullptr);
            chunks.emplace_back(data->bytes(), data->bytes() + data->length());
            if (rearm) {
                handle->readInBackgroundAndNotify();
            }
        };
        FNotificationCenter::defaultCenter()->addObserver(observer, eventtest::str("performNotification"),
                                                          eventtest::str(kReadCompletion), handle.get());
    }

    void TearDown() override {
        FNotificationCenter::defaultCenter()->removeObserver(observer);
        handle.reset();
        FdLoopFixture::TearDown();
    }

    // Waits until the bytes ended the device's wait (a Windows port's wait may end a moment after
    // they arrived).
    bool waitForArrival(const std::vector<unsigned char>& bytes) {
        handle->readInBackgroundAndNotify();
        return line.write(bytes) && waitReadable(port) &&
               platform::waitUntilSignalled(handle->waitHandle(), 5000);
    }

    // The bytes' wait ended and, as a loop that reports by event would, the handle is taken off
    // the loop and its HANDLE_SIGNALLED event queued, not yet processed.
    bool signalArrival(const std::vector<unsigned char>& bytes) {
        if (!waitForArrival(bytes)) {
            return false;
        }
        loop->removeWatcher(handle.get());
        FRef<FEvent> event(new FEvent());
        event->setType(HANDLE_SIGNALLED);
        event->setProcessor(handle.get());
        loop->postEvent(event.get());
        return loop->hasQueuedEvents();
    }

    // Hangs the line up with a wait armed: the failed wait is logged once and not armed again;
    // asking again and writing find the line gone at once.
    void expectHangUpReportedOnce() {
        line.closeMaster();
        ASSERT_TRUE(waitUntil([] { return !eventtest::gLogLines.empty(); }));
        idlePasses(20);
        const std::vector<std::string> expected = {
            std::string("(ASSERTION FAILED) FFileHandle::processEvent(): WaitCommEvent() failed: ") +
            kHungUpText + "\n"};
        EXPECT_EQ(eventtest::gLogLines, expected);
        EXPECT_EQ(loop->watcherCount(), 0u);

        handle->readInBackgroundAndNotify();
        EXPECT_EQ(loop->watcherCount(), 0u);
        EXPECT_EQ(logLinesContaining(
                      std::string("FFileHandle::readInBackgroundAndNotify(): WaitCommEvent() failed: ") +
                      kHungUpText)
                      .size(),
                  1u);

        FRef<FData> frame(new FData("\x10\x05", 2));
        handle->writeData(frame.get());
        EXPECT_EQ(
            logLinesContaining(std::string("(ASSERTION FAILED) WriteFile() failed: ") + kHungUpText + ".\n")
                .size(),
            1u);
    }

    std::size_t bytesReceived() const {
        std::size_t total = 0;
        for (const auto& chunk : chunks) {
            total += chunk.size();
        }
        return total;
    }

    PseudoTerminal line;
    platform::SerialHandle port = platform::kNoSerialHandle;
    FRef<FFileHandle> handle;
    eventtest::Recorder* observer = nullptr;
    std::vector<std::vector<unsigned char>> chunks;
    bool rearm = true;
};

std::vector<unsigned char> copies(int count) {
    std::vector<unsigned char> bytes;
    for (int copy = 0; copy < count; ++copy) {
        auto all = everyByteValue();
        bytes.insert(bytes.end(), all.begin(), all.end());
    }
    return bytes;
}

TEST_F(FileHandleTest, ReceivedBytesArriveUnchangedInCompletionsOfAtMost4096Bytes) {
    const std::vector<unsigned char> sent = copies(40);
    handle->readInBackgroundAndNotify();
    ASSERT_TRUE(line.write(sent));
    ASSERT_TRUE(waitUntil([&] { return bytesReceived() >= sent.size(); }));

    std::vector<unsigned char> joined;
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), 4096u);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, sent);
    EXPECT_TRUE(eventtest::gLogLines.empty());
}

TEST_F(FileHandleTest, TheBytesReachTheObserverWithinTheWaitThatFoundThem) {
    // One dispatch: no event is queued between the wait and the observer.
    ASSERT_TRUE(waitForArrival({0x10, 0x02, 0x41}));
    loop->wait(0);
    EXPECT_FALSE(loop->hasQueuedEvents());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.front(), (std::vector<unsigned char>{0x10, 0x02, 0x41}));
}

TEST_F(FileHandleTest, AKeptCompletionIsNotChangedByTheNextOne) {
    // The handle fills the user info of a completion anew only when no observer kept it.
    std::vector<FRef<FNotification>> kept;
    observer->onNotification = [&](FNotification* notification) {
        kept.push_back(FRef<FNotification>::retain(notification));
        handle->readInBackgroundAndNotify();
    };
    handle->readInBackgroundAndNotify();
    for (unsigned char byte : {0x41, 0x42}) {
        std::size_t before = kept.size();
        ASSERT_TRUE(line.write({byte}));
        ASSERT_TRUE(waitUntil([&] { return kept.size() > before; }));
    }
    std::vector<unsigned char> firsts;
    for (const FRef<FNotification>& notification : kept) {
        auto* userInfo = static_cast<FDictionary*>(notification->userInfo());
        auto* data = static_cast<FData*>(userInfo->objectForKey(FFileHandle::notificationDataItem()));
        ASSERT_NE(data, nullptr);
        firsts.push_back(data->bytes()[0]);
    }
    EXPECT_EQ(firsts, (std::vector<unsigned char>{0x41, 0x42}));
}

TEST_F(FileHandleTest, KeptBytesAreNotChangedByTheNextCompletions) {
    // The bytes that no observer kept are refilled for the next read, longer or shorter; those
    // kept stay as they were read, and every one is an FData to whoever reads it.
    struct Read {
        std::vector<unsigned char> bytes;
        bool kept;
    };
    const Read reads[] = {{{0x41}, false},
                          {std::vector<unsigned char>(60, 0x42), true},
                          {{0x43, 0x44, 0x45}, false},
                          {std::vector<unsigned char>(100, 0x46), false},
                          {{0x47, 0x48}, true},
                          {{0x49}, true}};
    std::vector<FRef<FData>> kept;
    bool keep = false;
    observer->onNotification = [&](FNotification* notification) {
        auto* userInfo = static_cast<FDictionary*>(notification->userInfo());
        auto* data = static_cast<FData*>(userInfo->objectForKey(FFileHandle::notificationDataItem()));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(data->className()->isEqualToCString("FData"));
        chunks.emplace_back(data->bytes(), data->bytes() + data->length());
        if (keep) {
            kept.push_back(FRef<FData>::retain(data));
        }
        handle->readInBackgroundAndNotify();
    };
    handle->readInBackgroundAndNotify();
    std::vector<unsigned char> keptBytes;
    for (const Read& read : reads) {
        keep = read.kept;
        std::size_t before = bytesReceived();
        ASSERT_TRUE(line.write(read.bytes));
        ASSERT_TRUE(waitUntil([&] { return bytesReceived() == before + read.bytes.size(); }));
        if (read.kept) {
            keptBytes.insert(keptBytes.end(), read.bytes.begin(), read.bytes.end());
        }
    }
    // A write may arrive in several reads: the kept ones together are what was written then.
    std::vector<unsigned char> keptNow;
    for (const FRef<FData>& data : kept) {
        keptNow.insert(keptNow.end(), data->bytes(), data->bytes() + data->length());
    }
    EXPECT_EQ(keptNow, keptBytes);
}

TEST_F(FileHandleTest, WithoutAskingAgainNothingIsReportedAndNothingIsLost) {
    rearm = false;
    handle->readInBackgroundAndNotify();
    ASSERT_TRUE(line.write({0x10, 0x02, 0x41}));
    ASSERT_TRUE(waitUntil([&] { return bytesReceived() == 3; }));
    ASSERT_TRUE(line.write({0x10, 0x03, 0x42}));
    idlePasses();
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(loop->watcherCount(), 0u);

    handle->readInBackgroundAndNotify();
    ASSERT_TRUE(waitUntil([&] { return bytesReceived() == 6; }));
    EXPECT_EQ(chunks.back(), (std::vector<unsigned char>{0x10, 0x03, 0x42}));
}

TEST_F(FileHandleTest, WrittenBytesArriveUnchangedAtTheFarEnd) {
    // Control characters of the link protocol and of terminals among them: 03, 0D, 10, 11, 13.
    const std::vector<unsigned char> sent = copies(400);
    std::vector<unsigned char> arrived;
    std::thread farEnd([&] { arrived = line.readCount(sent.size()); });
    FRef<FData> data(new FData(sent.data(), static_cast<std::uint32_t>(sent.size())));
    handle->writeData(data.get());
    farEnd.join();
    EXPECT_EQ(arrived, sent);
    EXPECT_TRUE(eventtest::gLogLines.empty());
}

TEST_F(FileHandleTest, AHungUpLineIsReportedOnceAndNotWaitedOnAgain) {
    handle->readInBackgroundAndNotify();
    expectHangUpReportedOnce();
    EXPECT_TRUE(chunks.empty());
}

TEST_F(FileHandleTest, AHangUpEndsTheWaitThatFollowsReceivedBytes) {
    // The observer's wait after a frame is the one a relay sits in when its PBX goes away (a Windows
    // port then waits by reading one byte).
    handle->readInBackgroundAndNotify();
    ASSERT_TRUE(line.write({0x10, 0x02}));
    ASSERT_TRUE(waitUntil([&] { return bytesReceived() == 2; }));
    ASSERT_EQ(loop->watcherCount(), 1u);
    expectHangUpReportedOnce();
    EXPECT_EQ(bytesReceived(), 2u);
}

TEST_F(FileHandleTest, ClosingStopsTheWaitAndHappensOnce) {
    handle->readInBackgroundAndNotify();
    EXPECT_EQ(loop->watcherCount(), 1u);
    handle->closeFile();
    EXPECT_EQ(loop->watcherCount(), 0u);
#ifndef _WIN32
    // A closed Windows port's handle tells nothing.
    EXPECT_EQ(fcntl(static_cast<int>(port), F_GETFD), -1);
#endif
    handle->closeFile();
    EXPECT_TRUE(eventtest::gLogLines.empty());

    // Reading a closed device fails like the read itself would, and answers no bytes.
    EXPECT_EQ(handle->availableData()->length(), 0u);
    const std::vector<std::string> expected = {
        std::string("(ASSERTION FAILED) FFileHandle::availableData(): ReadFile() failed: ") + kClosedText +
        "\n"};
    EXPECT_EQ(eventtest::gLogLines, expected);
}

TEST_F(FileHandleTest, ADeviceClosedWhileItsEventWaitsReportsNothing) {
    ASSERT_TRUE(signalArrival({0x10, 0x02}));
    handle->closeFile();
    dispatch();
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(eventtest::gLogLines.empty());
}

TEST_F(FileHandleTest, CharactersGoneBeforeTheirEventIsProcessedEndTheWait) {
    // The wait reported characters, but they were purged before the event was processed: a
    // completion without events, which is reported to no one and not waited on again.
#ifdef _WIN32
    GTEST_SKIP()
        << "under Wine the one-byte read that stands in for the wait may hold a byte the purge misses";
#endif
    ASSERT_TRUE(signalArrival({0x10, 0x02}));
    ASSERT_TRUE(platform::purgeSerialPort(port));
    dispatch();
    ASSERT_TRUE(line.write({0x10, 0x03}));
    idlePasses();
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(loop->watcherCount(), 0u);
    EXPECT_TRUE(eventtest::gLogLines.empty());

    handle->readInBackgroundAndNotify();
    ASSERT_TRUE(waitUntil([&] { return bytesReceived() == 2; }));
    EXPECT_EQ(chunks.back(), (std::vector<unsigned char>{0x10, 0x03}));
}

TEST(FileHandleOwnershipTest, OnlyAHandleToldToClosesTheDeviceOnRelease) {
#ifdef _WIN32
    GTEST_SKIP() << "a released Windows port's handle tells nothing, and Wine lets a port be opened twice";
#else
    for (bool closeOnDealloc : {false, true}) {
        PseudoTerminal line;
        int error = 0;
        platform::SerialHandle port = platform::openSerialPort(line.slavePath().c_str(), &error);
        ASSERT_NE(port, platform::kNoSerialHandle);
        FRef<FFileHandle> handle(closeOnDealloc ? new FFileHandle(port, true) : new FFileHandle(port));
        handle.reset();
        EXPECT_EQ(fcntl(static_cast<int>(port), F_GETFD) != -1, !closeOnDealloc);
        if (!closeOnDealloc) {
            platform::closeSerialPort(port);
        }
    }
#endif
}

TEST(SystemErrorTextTest, TheSystemsTextWithTheNumberInHex) {
    struct Case {
        int code;
        const char* text;
    };
#ifdef _WIN32
    const Case cases[] = {{ERROR_FILE_NOT_FOUND, "File not found. (0x2)"},
                          {ERROR_ACCESS_DENIED, "Access denied. (0x5)"},
                          {ERROR_INVALID_HANDLE, kClosedText},
                          {123456, "No description available (0x1e240)"}};
#else
    const Case cases[] = {{ENOENT, "No such file or directory (0x2)"},
                          {EIO, "Input/output error (0x5)"},
                          {EACCES, "Permission denied (0xd)"},
                          {123456, "No description available (0x1e240)"}};
#endif
    for (const auto& entry : cases) {
        EXPECT_STREQ(systemErrorText(entry.code)->cString(), entry.text);
    }

    // A missing device: the error number of the open and its text.
    int error = 0;
    EXPECT_EQ(platform::openSerialPort(kMissingDevice, &error), platform::kNoSerialHandle);
    EXPECT_STREQ(systemErrorText(error)->cString(), cases[0].text);
}

} // namespace

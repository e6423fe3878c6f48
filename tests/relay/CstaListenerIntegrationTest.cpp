// The CSTA port both relays listen on, with loopback clients and the real event loop: the gate
// decides before the slot, and whatever is refused is closed at once with its line and count.

#include "app/FApplication.h"
#include "events/FEvent.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "io/FSocket.h"
#include "relay/CstaListener.h"
#include "relay/FClientGate.h"
#include "tests/relay/CstaPortFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

using e2e::CstaClient;

// Takes each waiting connection as a link does, busy or not.
class Taker : public FObject {
public:
    explicit Taker(CstaListener* listener) : _listener(listener) {}

    // The accept call is made from the event loop, so nothing is taken until a test runs the loop,
    // as waitUntil does.
    void processEvent(FEvent* event) override {
        if (event->type() != ACCEPT_NOTIFY) {
            return;
        }
        // Counted before the outcome is known, so a test can wait for a refused connection as well
        // as for a taken one.
        ++reports;
        if (FSocket* socket = _listener->accept(this, busy)) {
            taken = FRef<FSocket>::retain(socket);
        }
    }

    // The reason handed to accept for refusing a connection; null means the slot is free. Set it
    // before the loop delivers the notification.
    const char* busy = nullptr;
    int reports = 0;
    FRef<FSocket> taken;

private:
    // Not owned: the listener has to outlive every notification this object handles, so the taker
    // is dropped first.
    CstaListener* _listener;
};

class CstaListenerTest : public relaytest::CstaPortFixture {
protected:
    void TearDown() override {
        // A socket is still held here when an ASSERT ended the test early. The fixture's TearDown
        // comes last because it needs the test's own objects gone.
        if (taker && taker->taken) {
            taker->taken->close();
        }
        taker.reset();
        listener.reset();
        CstaPortFixture::TearDown();
    }

    // A listener of the program on the configured port, with its gate.
    bool start(const char* program) {
        listener = std::make_unique<CstaListener>(program);
        taker = FRef<Taker>(new Taker(listener.get()));
        // The gate is opened first, and if that fails the port is never listened on.
        return listener->openGate() && listener->listen(taker.get());
    }

    std::unique_ptr<CstaListener> listener;
    FRef<Taker> taker;
};

TEST_F(CstaListenerTest, TheGateDecidesBeforeTheSlotAndEveryRefusalIsToldAndCounted) {
    const struct {
        const char* name;
        const char* allow; // null: no list
        const char* busy;
        bool taken;
        const char* line; // after "<program> refused TCP-client 127.0.0.1:<port>"
        const char* label;
    } cases[] = {
        {"NoList", nullptr, nullptr, true, nullptr, nullptr},
        {"Listed", "10.0.0.0/8 127.0.0.1", nullptr, true, nullptr, nullptr},
        {"NotListed", "127.0.0.2", nullptr, false, ": its address is not in cstaClientAllow\n",
         "not_allowed"},
        {"Busy", "127.0.0.0/8", "another client is connected", false, ": another client is connected\n",
         "busy"},
        // Whoever may not connect at all learns nothing about the slot.
        {"NotListedAndBusy", "127.0.0.2", "another client is connected", false,
         ": its address is not in cstaClientAllow\n", "not_allowed"},
    };
    for (const char* program : {"Dravel", "Kolmar"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + c.name);
            // The refusal line is expected exactly once, so lines from earlier rounds must not be
            // counted.
            eventtest::gLogLines.clear();
            // Each round gets an empty dictionary, so an allow list set by the round before cannot
            // leak into a case without one. It must be in place before the first set call, which
            // writes to gSettings.
            FRef<FMutableDictionary> previous(std::exchange(gSettings, new FMutableDictionary()));
            set("cstaLinkPort", FNumber::numberWithInt(port));
            if (c.allow != nullptr) {
                set("cstaClientAllow", FString::stringWithCString(c.allow));
            }
            ASSERT_TRUE(start(program));
            taker->busy = c.busy;
            CstaClient client;
            ASSERT_TRUE(client.connectTo(port));
            ASSERT_TRUE(waitUntil([&] { return taker->reports > 0; }));
            if (c.taken) {
                ASSERT_TRUE(taker->taken);
                EXPECT_STREQ(taker->taken->remoteHost()->cString(), "127.0.0.1");
                // Matching the client's own port shows that the socket taken belongs to this very
                // connection.
                EXPECT_EQ(taker->taken->remotePort()->intValue(), client.localPort());
                EXPECT_EQ(listener->gate()->refusedClients().value("busy") +
                              listener->gate()->refusedClients().value("not_allowed"),
                          0);
                ASSERT_TRUE(client.send({0x00, 0x01, 0x41}));
                FRef<FMutableData> bytes(new FMutableData());
                long received = 0;
                ASSERT_TRUE(waitUntil([&] {
                    // TCP may deliver the three bytes in pieces, so the counts are added up; a
                    // negative result counts as zero and cannot lower the sum.
                    received += std::max(0L, taker->taken->receive(bytes.get(), 16));
                    return received == 3;
                }));
                taker->taken->close();
                ASSERT_TRUE(waitForClose(client));
            } else {
                EXPECT_FALSE(taker->taken);
                ASSERT_TRUE(waitForClose(client));
                std::string line = std::string(program) +
                                   " refused TCP-client 127.0.0.1:" + std::to_string(client.localPort()) +
                                   c.line;
                EXPECT_EQ(logLinesContaining(line).size(), 1u) << line;
                EXPECT_EQ(listener->gate()->refusedClients().value(c.label), 1);
                // The gate counts under one reason only.
                EXPECT_EQ(listener->gate()->refusedClients().value("busy") +
                              listener->gate()->refusedClients().value("not_allowed"),
                          1);
            }
            // Both go before the next round, which listens on the same port again.
            taker.reset();
            listener.reset();
        }
    }
}

TEST_F(CstaListenerTest, APortItCannotHaveIsRefusedWithTheSystemsReason) {
    // The values lie just outside 1 to 65535. Cut to 16 bits, 65536 would become 0, which asks the
    // system for any free port.
    for (int value : {0, -1, 65536}) {
        set("cstaLinkPort", FNumber::numberWithInt(value));
        CstaListener outside("Kolmar");
        EXPECT_FALSE(outside.listen(nullptr)) << value;
        EXPECT_FALSE(outside.isListening()) << value;
        EXPECT_EQ(outside.errorText(), "") << "no call of the system failed";
    }
    set("cstaLinkPort", FString::stringWithCString(std::to_string(port).c_str()));
    ASSERT_TRUE(start("Dravel")) << "the port given as text";
    // The port is still held by the first listener, so this time the system itself refuses and
    // errorText has its reason.
    CstaListener second("Kolmar");
    EXPECT_FALSE(second.listen(nullptr));
    EXPECT_NE(second.errorText(), "");
    listener->shutdown();
    EXPECT_FALSE(listener->isListening());
    // The same object can try again once the port is free, and success clears the earlier error
    // text.
    EXPECT_TRUE(second.listen(nullptr));
    EXPECT_EQ(second.errorText(), "");
}

} // namespace

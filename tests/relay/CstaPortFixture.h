#pragma once

// The real event loop with settings of the test's own that hold a free "cstaLinkPort": the fixture
// of the tests that serve loopback CSTA clients on the port both relays listen on.

#include "app/FApplication.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/e2e/CstaClient.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <utility>

namespace relaytest {

class CstaPortFixture : public fdlooptest::FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        _savedSettings = std::exchange(gSettings, new FMutableDictionary());
        port = e2e::freePort();
        set("cstaLinkPort", FNumber::numberWithInt(port));
    }

    // Call after the test's own objects are gone.
    void TearDown() override {
        FRef<FMutableDictionary> settings(std::exchange(gSettings, _savedSettings));
        FdLoopFixture::TearDown();
    }

    static void set(const char* key, FObject* value) {
        gSettings->setObjectForKey(value, FString::stringWithCString(key));
    }

    // Connects the client and waits until the relay has served it: the owner's count of opened
    // links has moved.
    bool connectServed(e2e::CstaClient& client, const int& opened) {
        int before = opened;
        return client.connectTo(port) && waitUntil([&] { return opened > before; });
    }

    // Waits until the relay has closed the client's connection.
    bool waitForClose(e2e::CstaClient& client) {
        return waitUntil([&] {
            client.take();
            return client.closedByPeer();
        });
    }

    int port = -1;

private:
    FMutableDictionary* _savedSettings = nullptr;
};

} // namespace relaytest

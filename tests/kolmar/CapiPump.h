#pragma once

// The test thread as Kolmar's event loop: fetch whatever waits until the controller has seen an event.

#include "kolmar/IsdnConnections.h"
#include "tests/kolmar/RecordingCallbacks.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

// Guard against a hung peer; never a measure of speed.
constexpr auto kCapiHangGuard = std::chrono::seconds(10);

// False when the event has not come within the hang guard.
inline bool pumpUntil(IsdnConnections& connections, const RecordingCallbacks& callbacks,
                      const std::string& event) {
    auto deadline = std::chrono::steady_clock::now() + kCapiHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        connections.Handle_CAPI_Msg();
        if (std::find(callbacks.events.begin(), callbacks.events.end(), event) != callbacks.events.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

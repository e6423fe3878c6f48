/*
 * Lets a test check what the connection handling reported, and in which order, by comparing plain
 * strings. The callbacks append to one shared list, which is not cleared here. A test steers the
 * controller's answers through two public members: the value handed back for received data, and a
 * function run during an incoming call.
 */
#pragma once

// The controller's side of the connection handling, written down as one line per callback.

#include "kolmar/IsdnCallbacks.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class RecordingCallbacks : public IsdnCallbacks {
public:
    void MainIncomingCall(int connectionId, const char* callerDigits) override {
        // Stored before the function runs, so lines caused by the test's reaction come after this
        // one. callerDigits must not be null.
        add("incoming " + std::to_string(connectionId) + " \"" + callerDigits + "\"");
        if (onIncomingCall) {
            onIncomingCall(connectionId);
        }
    }
    void MainDataAvailable(int connectionId, const std::uint8_t* data, int length, unsigned handle,
                           int& respond) override {
        // The text is built from the given length, so the data needs no terminating zero.
        add("data " + std::to_string(connectionId) + " " +
            std::string(reinterpret_cast<const char*>(data), length) + " handle " + std::to_string(handle));
        respond = respondToData;
    }
    void MainDataConf(int connectionId, unsigned handle, unsigned info) override {
        // The longest possible line has 54 characters, with a negative ten-digit id, a ten-digit
        // handle and eight hex digits, so it fits.
        char text[64];
        std::snprintf(text, sizeof text, "dataconf %d handle %u info 0x%04X", connectionId, handle, info);
        add(text);
    }
    void MainConnectionStateChanged(int connectionId, ConnectionState state) override {
        add("state " + std::to_string(connectionId) + " " + std::to_string(state));
    }

    std::vector<std::string> events;
    int respondToData = 1;
    std::function<void(int)> onIncomingCall;

private:
    void add(const std::string& event) { events.push_back(event); }
};

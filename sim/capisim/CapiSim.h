#pragma once

#include "sim/capisim/CapiSimWire.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A simulated ISDN controller with a PBX behind it, the counterpart of the real CAPI driver for
// tests and the demo. One application at a time reaches it through capisim's libcapi20.so.3 over a
// local socket. It answers an outgoing call (CONNECT_CONF, CONNECT_ACTIVE_IND, then the PBX's
// CONNECT_B3_IND and CONNECT_B3_ACTIVE_IND), takes and sends data blocks, clears from either side,
// offers incoming calls and injects faults on demand. It decodes what it receives with its own
// reading of the CAPI 2.0 layout and refuses malformed requests with Info 0x2007.
//
// It serves on a thread of its own, started by start(); every public operation may be called from
// any other thread.
class CapiSim {
public:
    using Bytes = capisim::Bytes;

    struct Options {
        std::string socketPath; // empty: capisim::socketPath()
        int controllers = 1;    // 0: no controller installed
        int bChannels = 2;
        std::uint32_t installedInfo = 0; // 0x1009: CAPI not installed
        std::uint32_t registerInfo = 0;  // non-zero: the registration is refused with it
        bool echo = false;               // every data block is sent back
    };

    explicit CapiSim(Options options);
    ~CapiSim();
    CapiSim(const CapiSim&) = delete;
    CapiSim& operator=(const CapiSim&) = delete;

    // Listens and serves; false (with error()) when the socket cannot be set up.
    bool start();
    void stop();
    const std::string& socketPath() const { return _path; }
    const std::string& error() const { return _error; }

    // One line for every message received and sent and every fault injected.
    void setTracer(std::function<void(const std::string&)> tracer);

    // The PBX's side.
    bool sendData(const Bytes& data);              // DATA_B3_IND; false without a B3 connection
    void clearB3(std::uint16_t reasonB3 = 0);      // DISCONNECT_B3_IND
    void clearCall(std::uint16_t reason = 0x3490); // B3 first when up, then DISCONNECT_IND
    void connectB3();                              // CONNECT_B3_IND on the call again
    void blinkB3(int millis);                      // clearB3, then connectB3 after millis
    void offerCall(const std::string& called, const std::string& calling); // CONNECT_IND
    void sendRaw(const Bytes& message);                                    // any bytes as a message

    // Faults for the next request of their kind.
    void refuseNextConnect(std::uint16_t info);           // CONNECT_CONF with this Info
    void dropNextConnect(std::uint16_t reason);           // accepted, then DISCONNECT_IND with this Reason
    void failNextData(std::uint16_t info, int count = 1); // the next count DATA_B3_CONFs with this Info
    void failNextDisconnect(std::uint16_t info);          // DISCONNECT_B3_CONF or DISCONNECT_CONF
    // No block is refused more than most times in a row, however faults pile up while it waits: a
    // later block takes the rest (0: no limit).
    void limitRefusalsPerBlock(int most);
    // Faults that last until changed.
    void delayDataConf(int millis); // each block is taken and confirmed millis after it came (0: at once)
    // While held, data blocks are not taken and no block or clearing request is confirmed; the
    // release answers them in order. Blocks of a B3 connection that goes meanwhile are lost.
    void holdConfirmations(bool hold);

    // What has been seen.
    bool registered();
    bool callUp(); // a call exists
    bool b3Up();   // its B3 connection is active
    std::vector<Bytes> receivedData();
    std::vector<Bytes> takeReceivedData(); // and forgets them
    std::vector<std::string> trace();

private:
    struct Message;
    struct Call {
        bool exists = false;
        bool outgoing = false;
        std::uint32_t plci = 0;
        std::uint32_t ncci = 0;
        bool b3Up = false;
    };

    void serve();
    void acceptClient();
    void handleFrame(char kind, const Bytes& payload);
    void handleMessage(const Bytes& payload);
    void handleRequest(const Message& message, const Bytes& data);
    void handleResponse(const Message& message);
    void connectRequested(const Message& message);
    void disconnectRequested(const Message& message);
    void dataRequested(const Message& message, const Bytes& data);
    void send(std::uint8_t command, std::uint8_t subcommand, std::uint32_t adr, const Bytes& params,
              const Bytes& data = {});
    void confirm(const Message& message, std::uint16_t info);
    void startB3();
    void disconnectB3(std::uint16_t reason);
    void disconnectCall(std::uint16_t reason);
    void note(const std::string& line);
    using Clock = std::chrono::steady_clock;
    // Runs action later: at due, or when held, at the release.
    void defer(bool held, int millis, std::uint32_t ncci, std::function<void()> action);
    void runDeferred(bool released);
    void takeData(const Message& message, const Bytes& data);
    bool mayRefuse(const Bytes& data);

    Options _options;
    std::string _path;
    std::string _error;
    int _listener = -1;
    int _client = -1;
    std::atomic<bool> _running{false};
    std::thread _thread;
    std::recursive_mutex _lock;
    std::function<void(const std::string&)> _tracer;

    std::uint16_t _applId = 0;
    std::uint16_t _messageNumber = 0;
    std::uint16_t _dataHandle = 0;
    std::uint32_t _nextPlci = 1;
    std::uint32_t _nextNcci = 1;
    Call _call;
    std::uint16_t _refuseInfo = 0;
    std::uint16_t _dropReason = 0;
    std::uint16_t _dataFailInfo = 0;
    int _dataFailCount = 0;
    int _refusalLimit = 0;
    Bytes _lastRefused;
    int _lastRefusedTimes = 0;
    std::uint16_t _disconnectFailInfo = 0;
    int _dataDelayMillis = 0;
    bool _holding = false;
    std::uint32_t _maxDataLength = 2048; // the registration's
    struct Deferred {
        Clock::time_point due;
        bool held;
        std::uint32_t ncci; // 0: not bound to a B3 connection
        std::function<void()> action;
    };
    std::vector<Deferred> _deferred;
    std::vector<Bytes> _received;
    std::vector<std::string> _trace;
};

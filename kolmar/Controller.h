#pragma once

#include "app/FMetrics.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "kolmar/CapiApplication.h"
#include "kolmar/CapiWatcher.h"
#include "kolmar/IsdnCallbacks.h"
#include "kolmar/IsdnConnections.h"
#include "relay/FClientGate.h"
#include "relay/LinkMetrics.h"

#include <cstdint>
#include <memory>

class FData;
class FDictionary;
class FList;
class FMutableData;
class FNotification;
class FTimer;
class FileHandle;

// Relays between the CSTA server's TCP connection and the ISDN data call to the PBX: as soon as a
// client is accepted a call is placed to "cstaLinkNumber"; once its B3 connection is up, every LAN
// message of the client goes to the PBX as one data block (one block in flight at a time) and every
// block of the PBX goes back to the client as one LAN message. When the PBX clears the call, the
// client is closed. When the client goes, the messages it sent are still sent (within
// "moduleTimeout"), then the call is cleared. While the PBX has the B3 connection down, messages
// wait, and the block that was in flight is sent again once it is back.
//
// Life: the application creates it in applicationDidStart and makes it the processor of the
// listener; an accepted client is retained here and has the controller as its processor (so the
// two hold each other until the client is closed). The application calls teardown() before it lets
// go of the controller: the CAPI watcher leaves the loop, the calls are cleared (within
// "moduleTimeout" seconds) and the client is closed, which breaks that ring.
class Controller : public FObject, public IsdnCallbacks {
public:
    enum LinkState : std::int32_t { Idle = 0, Dialing = 1, Established = 2, Clearing = 3 };

    // Registers with CAPI (through the binding main made) and has the loop wait for its messages; see
    // isRegistered.
    Controller();

    // Read and accept reports of the client and of the listener, and the guard timer.
    void processEvent(FEvent* event) override;

    // CAPI has messages (the loop found its handle signalled): sends what waits, fetches and
    // handles what CAPI holds. Answers the last fetch's result (see Handle_CAPI_Msg).
    std::uint32_t processNotification();
    // False when the client was closed because the message does not fit into the send queue.
    bool enqueue2isdn(FData* message);
    void send2isdn();
    void disconnectisdn();

    // Callbacks of the connection handling (called from inside Handle_CAPI_Msg).
    void MainIncomingCall(int connectionId, const char* callerDigits) override;
    void MainDataAvailable(int connectionId, const std::uint8_t* data, int length, unsigned handle,
                           int& respond) override;
    void MainDataConf(int connectionId, unsigned handle, unsigned info) override;
    void MainConnectionStateChanged(int connectionId, ConnectionState state) override;

    // Stops the CAPI watcher, clears the calls and closes the client. Called once before the
    // controller is released; the destructor calls it too.
    void teardown();

    // Who may connect; until set, every address. Refusals of a second client go through it too.
    void setClientGate(FClientGate* gate) { _clientGate = FRef<FClientGate>::retain(gate); }
    FClientGate* clientGate() const { return _clientGate.get(); }

    // False when CAPI could not be registered: the program cannot do its job.
    bool isRegistered() const { return _registered; }
    LinkState linkState() const { return _linkState; }
    // The connected client's "host:port", "none" without one; autoreleased.
    const char* clientName() const;
    // Data blocks handed to CAPI for the PBX (each once, however often it is sent again), and LAN
    // messages written to the client, since the start.
    std::uint64_t messagesToPbx() const { return _traffic.messages("to_pbx"); }
    std::uint64_t messagesToClient() const { return _traffic.messages("to_client"); }
    // The B3 connection of the link's call is up; its metric moves when the state changed.
    bool isB3Up() { return _b3State.refresh(); }
    // Brings the state metrics' times up to date after a step that may have changed them.
    void refreshStates();

protected:
    ~Controller() override;

private:
    // processEvent's parts; each answers whether the end step runs.
    bool clientRead(FDictionary* info);
    bool clientAccepted(FDictionary* info);
    void placeCall();
    // The client is gone: its messages still go out before the call is cleared.
    void clientLeft();
    // The last message of a client that left has been confirmed.
    void drainDone();
    // The guard of a drain or of a clearing has run out.
    void guardExpired();
    void startGuard();
    void stopGuard();
    // Clearing the link's call failed or took too long: the link is taken as idle.
    void clearingFailed(const char* why);
    // Sends _inFlight as a data block.
    void sendInFlight();
    // The block in flight was refused too often: the client is made to resynchronise.
    void blockRefusedForGood(unsigned info);
    // Drops the messages that wait for the ISDN side; a line in Sys.log says how many.
    void dropUnsent(const char* why, const char* label);
    // The state of the link connection's entry; Disconnected without one.
    ConnectionState linkConnectionState() const;
    // Clears the link connection when the link needs it; the lines start with where (the caller's
    // name), the one for a missing connection continues with invalidPrefix.
    void clearLinkCall(const char* where, const char* invalidPrefix);
    // The link connection's B3 connection came or went.
    void b3Changed(ConnectionState state);
    // The connection reached Disconnected: the link's call ends the client too.
    void linkConnectionGone(int connectionId);
    void closeClient();
    void resetQueue();
    void sendToClient(const std::uint8_t* data, int length);
    bool needsClearing(int connectionId) const;
    void clearAllConnections();
    int slotOf(int connectionId) const;
    // A line with the description of data, made only when the line is written.
    void logData(const char* format, FData* data);

    bool _registered = false;
    FRef<FClientGate> _clientGate;
    std::unique_ptr<CapiApplication> _capi;
    std::unique_ptr<IsdnConnections> _connections;
    FRef<FileHandle> _client;
    FRef<FMutableData> _inputBuffer;
    FRef<FList> _sendQueue;
    FData* _inFlight = nullptr;
    // Bytes of the messages in _sendQueue.
    std::uint32_t _queuedBytes = 0;
    // Refusals of the block in flight in its DATA_B3_CONFs.
    int _refusals = 0;
    // The client has left; its messages are being sent before the call is cleared.
    bool _draining = false;
    // A Sys.log line has told already that the messages in the queue are not sent.
    bool _unsentReported = false;
    // Bounds the drain and the clearing by "moduleTimeout".
    FRef<FTimer> _guard;
    LinkState _linkState = Idle;
    // Entry 0: the outgoing link connection; an offered call takes the first free entry.
    int _linkConnections[2] = {-1, -1};
    FRef<CapiWatcher> _capiWatcher;
    bool _tornDown = false;
    // The first block of the queue has been handed to CAPI: a further send repeats it.
    bool _frontSent = false;
    FTrafficMetrics _traffic;
    FMetric _clientsAccepted;
    FMetric _clientConnected;
    FMetric _blocksRepeated;
    FMetric _pendingMessages;
    FMetric _pendingHighWater;
    FMetric _dropped;
    FStateMetric _callState;
    FStateMetric _b3State;
};

#pragma once

#include "app/FMetrics.h"
#include "foundation/FRef.h"
#include "kolmar/CapiApplication.h"
#include "kolmar/CapiWatcher.h"
#include "kolmar/IsdnCallbacks.h"
#include "kolmar/IsdnConnections.h"
#include "relay/Link.h"
#include "relay/LinkMetrics.h"

#include <cstdint>
#include <memory>

class FData;
class FList;
class FMutableData;
class FTimer;

// What the ISDN side needs of the application that owns it: the client, which the TCP side serves.
class ControllerOwner {
public:
    // Closes the client's connection (the call ended, or the client cannot be served any more).
    virtual void closeClient() = 0;
    virtual bool hasClient() = 0;
    // Hands on, as messages, what the client sent and was not read yet.
    virtual void passUnreadMessages() = 0;

protected:
    virtual ~ControllerOwner() = default;
};

// Kolmar's ISDN side: the ISDN data call to the PBX. When a client is taken (open) a call is placed
// to "cstaLinkNumber"; once its B3 connection is up, every LAN message from the previous stage (the
// TCP side) goes to the PBX as one data block (one block in flight at a time) and every block of
// the PBX goes to the next stage. When the PBX clears the call, the client is closed. When the
// client goes (flush), the messages it sent are still sent (within "moduleTimeout"), then the call
// is cleared. While the PBX has the B3 connection down, messages wait, and the block that was in
// flight is sent again once it is back.
//
// Life: the application creates it in applicationDidStart and joins it with the TCP side. It calls
// teardown() before it lets go of the controller: the CAPI watcher leaves the loop, the calls are
// cleared (within "moduleTimeout" seconds) and the client is closed.
class Controller : public Link, public IsdnCallbacks {
public:
    enum LinkState : std::int32_t { Idle = 0, Dialing = 1, Established = 2, Clearing = 3 };

    // Registers with CAPI (through the binding main made) and has the loop wait for its messages; see
    // isRegistered. The owner is not retained; it outlives the controller.
    explicit Controller(ControllerOwner* owner);

    // A LAN message of the client for the PBX (enqueue2isdn), sent at once when none is in flight.
    void handleMessage(FData* message) override;
    // A client was taken: the call is placed unless one is under way.
    void open() override;
    // The client has gone: its messages still go out before the call is cleared.
    void flush() override;
    // The guard of a drain or of a clearing.
    void timerEvent(FEvent* event) override;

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

    // False when CAPI could not be registered: the program cannot do its job.
    bool isRegistered() const { return _registered; }
    LinkState linkState() const { return _linkState; }
    // The messages of a client that left are still being sent.
    bool isDraining() const { return _draining; }
    // Data blocks handed to CAPI for the PBX (each once, however often it is sent again) since the
    // start.
    std::uint64_t messagesToPbx() const { return _traffic.messages(FTrafficMetrics::toPbx); }
    // The B3 connection of the link's call is up; its metric moves when the state changed.
    bool isB3Up() { return _b3State.refresh(); }
    // Brings the state metrics' times up to date after a step that may have changed them.
    void refreshStates();

protected:
    ~Controller() override;

private:
    void placeCall();
    // send2isdn when no block is in flight and messages wait.
    void sendIfIdle();
    // Appends a copy of the message to the send queue; answers the copy.
    FData* queueMessage(FData* message);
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
    void resetQueue();
    bool needsClearing(int connectionId) const;
    void clearAllConnections();
    int slotOf(int connectionId) const;
    // A line with the description of data, made only when the line is written.
    void logData(const char* format, FData* data);

    ControllerOwner* _owner;
    bool _registered = false;
    std::unique_ptr<CapiApplication> _capi;
    std::unique_ptr<IsdnConnections> _connections;
    // Each block from the PBX on its way to the next stage.
    FRef<FMutableData> _received;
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
    // The client's unread messages are being collected to be counted with the queue.
    bool _collectingUnread = false;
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
    FMetric _blocksRepeated;
    FMetric _pendingMessages;
    FMetric _pendingHighWater;
    FMetric _dropped;
    FStateMetric _callState;
    FStateMetric _b3State;
};

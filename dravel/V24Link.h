#pragma once

#include "app/FMetrics.h"
#include "foundation/FRef.h"
#include "foundation/FSettings.h"
#include "platform/SerialPort.h"
#include "relay/Link.h"

#include <cstdint>
#include <deque>
#include <string>

class BSCTokenizer;
class FData;
class FMutableDictionary;
class FFileHandle;
class FList;
class FMutableData;
class FTimer;
class V24LinkOwner;

// The rates the serial line is opened with ("baudRate"); the line opens at 9600 on any other.
bool isKnownBaudRate(int rate);
// Those rates for the operator: "110, 300, ... 128000 or 256000".
std::string knownBaudRates();

// The serial side of Dravel: the link to the PBX over a V.24 line with the BSC-style procedure.
// Frames from the LAN side wait in a pending list and go out one at a time; each must be
// acknowledged with ACK0 or ACK1 alternately before the next one leaves. Without an answer the
// link asks with ENQ after 20 and 40 seconds and has the links reset after 60. Frames from the PBX
// are acknowledged alternately (NAK when damaged) and their payloads passed to the LAN side.
class V24Link : public Link {
public:
    // "V24SendBufferEmpty": queued after every acknowledgement that empties the pending list.
    static FString* sendBufferEmptyNotification();

    // Seconds an outstanding frame waits for its acknowledgement.
    static constexpr double kAcknowledgementSeconds = 20.0;
    // A device that went away is tried again after this, then at doubled intervals up to the longest.
    static constexpr double kFirstReopenSeconds = 1.0;
    static constexpr double kLongestReopenSeconds = 30.0;
    // Time-outs and wrong acknowledgements of one frame before the link gives up.
    static constexpr std::uint32_t kEnquiryLimit = 3;

    // The owner is not retained; it outlives the link.
    explicit V24Link(V24LinkOwner* application);

    // Frames the payload and queues it; it leaves at once when no frame is outstanding. An empty
    // payload is dropped (its frame would be the setup frame); a frame that would take the pending
    // frames beyond "writeBufferCapacity" bytes is dropped and the client closed.
    void handleMessage(FData* message) override;
    // Creates the read buffer, the tokenizer chosen by "linkedPbx" and the acknowledgement timer.
    // The device is not opened here.
    bool setNext(LinkLayer* next) override;
    // The serial log, for the link's trace lines and the tokenizer's.
    void setLog(FLog* log) override;
    void shutdown() override;
    // Back to the start: nothing pending, no device, nothing outstanding.
    void reinit() override;
    // Opens and configures the device and sends the setup frame (the tokenizer's emptyFrame);
    // without a device nothing is sent (see hasDevice).
    void open() override;
    void flush() override;
    void socketNotify(FEvent* event) override;
    // The acknowledgement timer fired.
    void timerEvent(FEvent* event) override;
    // "FFileHandleReadCompletionNotification" of the device.
    void performNotification(FNotification* notification) override;

    // Writes a frame to the device, restarting the acknowledgement timer when asked. The bytes
    // written; 0 without a device.
    std::uint32_t send_V24Message(bool restartTimer, FData* frame);
    // Sends the next pending frame unless one is outstanding; with none left queues
    // "V24SendBufferEmpty". True when a frame was sent.
    bool sendPendingMessage();
    // Handles every token in the bytes received. 1 to go on, 0 when the link cannot go on.
    int processV24message(FData* bytes);
    void init_serial_device();
    // The device cannot be opened now: it is tried again after 1 s and at growing intervals, with a
    // line once it can be opened (it is opened for each client).
    void watchForDevice();

    // State, for the application's status and for tests.
    bool isAcknowledged() const { return _acknowledged; }
    std::uint32_t pendingCount() const;
    std::uint32_t enquiryCount() const { return _enquiryCount; }
    bool hasDevice() const { return _deviceOpen; }
    // The open device whose read completions the link takes; null without one.
    FFileHandle* device() const { return _v24Socket.get(); }
    BSCTokenizer* tokenizer() const { return _tokenizer.get(); }
    // The acknowledgement timer waits to fire.
    bool acknowledgementTimerRunning() const;
    // Frames sent again after the PBX's setup frame that it may hold twice now.
    double possiblyDuplicatedFrames() const { return _framesPossiblyDuplicated.value(); }
    // Messages for the PBX dropped for this reason ("link_reset", "shutdown", ...).
    double droppedMessages(const char* reason) const { return _dropped.value(reason); }
    // The line settings the device was last configured with.
    const platform::SerialSettings& lineSettings() const { return _lineSettings; }

protected:
    ~V24Link() override;

    // The device's part of open(): init_serial_device; true when the device is open.
    virtual bool openDevice();
    // Puts a frame on the line.
    virtual void writeToDevice(FData* frame);

private:
    FMutableDictionary* emptyUserInfo();
    // Sends a data frame (or the setup frame) once more.
    void repeatFrame(FData* frame);
    // The link cannot go on: the links are reset.
    void resetAfterFault();
    // Sends a data frame, the setup frame or ENQ, each of which the PBX answers, and starts the
    // acknowledgement timer.
    void ask(FData* frame);
    // Nothing outstanding and the PBX's next acknowledgement known: the next frame may go.
    bool isSettled() const { return _acknowledged && _pbxAckKnown; }
    // Stops the timer once nothing is outstanding and no answer is due.
    void stopTimerWhenSettled();
    // An ACK0, ACK1 or NAK; 0 when the link cannot go on.
    int takeAnswer(int token);
    void reportUnaskedAnswer(bool nak, bool ack1);
    // The PBX has taken the outstanding frame: the next one goes.
    void frameTaken();
    // The PBX sent its setup frame: it is asked with ENQ which acknowledgement is its last, once
    // the answers to what was asked before have come (or their time is up).
    void askAfterPbxSetup();
    void askPbxAckOnceNoAnswerIsDue();
    int takeAnswerAfterPbxSetup(bool ack1);
    // Answers a good data frame and passes its payload on.
    void takeMessage();
    // A wrong acknowledgement: the frame again, until the limit.
    int repeatAfterWrongAcknowledgement();
    // The frame a NAK or a wrong acknowledgement asks for: the last frame, or the setup frame
    // while that one is outstanding; null when there is none.
    FData* frameToRepeat() const;
    // One token of the PBX; 0 when the link cannot go on.
    int takeToken(int token);
    void takeReadData(FData* data);
    // The device failed (read, write, hang-up).
    void deviceFailed(int error);
    // The device reported the end of its data or failed: closed at once, with a line, and opened
    // again on the back-off; the client's link goes on once it is back.
    void deviceLost(const char* what);
    void scheduleReopen(double seconds);
    void tryReopen();
    void stopReopening();
    void restartAfterReopen();
    // Sends the setup frame that starts the link.
    void startLink();
    static const char* deviceName();
    // The device named by "serialDevice", opened and configured; kNoSerialHandle when it cannot be.
    platform::SerialHandle openConfiguredPort(int* error);
    void attachDevice(platform::SerialHandle port);
    // Drops the frames waiting for the PBX and the one it has not acknowledged, with a Sys.log line
    // (ERR0070) that gives their number, their bytes and the reason when there were any.
    void dropPendingMessages(const char* reason, const char* label = "link_reset");
    void closeDevice();
    void configureDevice(platform::SerialHandle port);
    // The spaced hex form of a frame for a log line that is written; "EMPTY" for none.
    static const char* hexOf(FData* frame);

    FRef<FMutableData> _readBuffer;
    V24LinkOwner* _application;
    FRef<FFileHandle> _v24Socket;
    bool _deviceOpen = false;
    FRef<FData> _lastV24Message;
    // The user info of "V24SendBufferEmpty": empty, and the same one while no observer keeps it.
    FRef<FMutableDictionary> _emptyUserInfo;
    std::uint64_t _emptyUserInfoStamp = 0;
    bool _acknowledged = true;
    bool _lastAckWasAck0 = false;
    bool _expectAck1 = false;
    FRef<FTimer> _ackTimer;
    FRef<FTimer> _reopenTimer;
    double _reopenSeconds = kFirstReopenSeconds;
    // The device is opened again for the client's link (it went away in use), not only looked for.
    bool _reopenForLink = false;
    FRef<BSCTokenizer> _tokenizer;
    std::uint32_t _enquiryCount = 0;
    FRef<FList> _pendingMessages;
    // Bytes of the pending frames, bounded by "writeBufferCapacity".
    std::uint64_t _pendingBytes = 0;
    FRef<FLog> _serialLog;
    // The setup frame of open() waits for its acknowledgement; it is not _lastV24Message.
    bool _setupFramePending = false;
    // Every data frame and ENQ sent is answered by the PBX in order with an acknowledgement or NAK
    // (unless the answer is lost): for each answer still due, the number of the frame it is about,
    // kStaleQuestion when it was asked before the PBX's setup frame.
    static constexpr std::uint64_t kStaleQuestion = 0;
    static constexpr std::size_t kQuestionsDueLimit = 64;
    std::deque<std::uint64_t> _questionsDue;
    // Numbers the outstanding frames, from 1.
    std::uint64_t _frameNumber = 0;
    // _expectAck1 holds; false from the PBX's setup frame until its answer to the ENQ sent then.
    bool _pbxAckKnown = true;
    // That answer shows whether the PBX has taken the outstanding frame.
    bool _answerTellsWhetherTaken = false;
    platform::SerialSettings _lineSettings;
    FMetric _framesSent;
    FMetric _framesRepeated;
    FMetric _naksSent;
    FMetric _naksReceived;
    FMetric _enqsSent;
    FMetric _ackTimeouts;
    FMetric _linkResets;
    FMetric _pendingFrames;
    FMetric _pendingHighWater;
    FMetric _framesPossiblyDuplicated;
    FMetric _dropped;
    FIntSetting _writeBufferCapacity;
};

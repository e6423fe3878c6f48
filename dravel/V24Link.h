#pragma once

#include "app/FMetrics.h"
#include "dravel/Link.h"
#include "foundation/FRef.h"
#include "foundation/FSettings.h"
#include "platform/SerialPort.h"

#include <cstdint>

class BSCTokenizer;
class FData;
class FFileHandle;
class FList;
class FMutableData;
class FTimer;
class V24LinkOwner;

// The serial side of Dravel: the link to the PBX over a V.24 line with the BSC-style procedure.
// Frames from the LAN side wait in a pending list and go out one at a time; each must be
// acknowledged with ACK0 or ACK1 alternately before the next one leaves. Without an answer the
// link asks with ENQ after 20 and 40 seconds and has the links reset after 60. Frames from the PBX
// are acknowledged alternately (NAK when damaged) and their payloads passed to the LAN side.
class V24Link : public Link {
public:
    // Seconds an outstanding frame waits for its acknowledgement.
    static constexpr double kAcknowledgementSeconds = 20.0;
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

    // State, for the application's status and for tests.
    bool isAcknowledged() const { return _acknowledged; }
    std::uint32_t pendingCount() const;
    std::uint32_t enquiryCount() const { return _enquiryCount; }
    bool hasDevice() const { return static_cast<bool>(_v24Socket); }
    // The open device whose read completions the link takes; null without one.
    FFileHandle* device() const { return _v24Socket.get(); }
    BSCTokenizer* tokenizer() const { return _tokenizer.get(); }
    // The line settings the device was last configured with.
    const platform::SerialSettings& lineSettings() const { return _lineSettings; }

protected:
    ~V24Link() override;

private:
    // Sends a data frame (or the setup frame) once more.
    void repeatFrame(FData* frame);
    // The link cannot go on: the links are reset.
    void resetAfterFault();
    // Handles an ACK0 (false) or ACK1 (true); false when it was the wrong one.
    bool takeAcknowledgement(bool ack1);
    // Answers a good data frame and passes its payload on.
    void takeMessage();
    // A wrong acknowledgement: the frame again, until the limit.
    int repeatAfterWrongAcknowledgement();
    void repeatAfterNak();
    // The frame a NAK or a wrong acknowledgement asks for: the last frame, or the setup frame
    // while that one is outstanding; null when there is none.
    FData* frameToRepeat() const;
    // One token of the PBX; 0 when the link cannot go on.
    int takeToken(int token);
    void takeReadData(FData* data);
    // The device failed (read, write, hang-up): the links are reset at once.
    void deviceFailed(int error);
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
    FRef<FData> _lastV24Message;
    bool _acknowledged = true;
    bool _lastAckWasAck0 = false;
    bool _expectAck1 = false;
    FRef<FTimer> _ackTimer;
    FRef<BSCTokenizer> _tokenizer;
    std::uint32_t _enquiryCount = 0;
    FRef<FList> _pendingMessages;
    // Bytes of the pending frames, bounded by "writeBufferCapacity".
    std::uint64_t _pendingBytes = 0;
    FRef<FLog> _serialLog;
    // The setup frame of open() waits for its acknowledgement; it is not _lastV24Message.
    bool _setupFramePending = false;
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
    FMetric _dropped;
    FIntSetting _writeBufferCapacity;
};

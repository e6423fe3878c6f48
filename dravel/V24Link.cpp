/*
 * Exchanges messages with the PBX over the serial line, with one frame outstanding at a time.
 * Messages from the LAN side are framed and queued, and the next one leaves once the link is
 * settled and a device is attached. Bytes read arrive by notification and are cut into tokens,
 * which answer a question of this side, call for an answer, or carry a message for the next stage.
 * Every data frame, setup frame and ENQ is recorded as a question with its frame number, so that
 * answers can be matched to it. setNext must run before open, since it makes the tokenizer and the
 * timers.
 */
#include "dravel/V24Link.h"

#include "app/FApplication.h"
#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/DroppedMessages.h"
#include "dravel/V24LinkOwner.h"
#include "events/FEvent.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FTimer.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FObjectCast.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "io/FFileHandle.h"
#include "io/FSocket.h"
#include "platform/SerialPort.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cstdarg>
#include <initializer_list>
#include <iterator>
#include <string>

namespace {

constexpr std::uint32_t kReadBufferCapacity = 256;

// The handle's user info: a mutable dictionary as it makes them, any other dictionary all the same.
FDictionary* dictionaryOf(FObject* info) {
    if (auto* filled = objectAs<FMutableDictionary>(info)) {
        return filled;
    }
    // An object that is no dictionary gives null, which performNotification tests before each
    // lookup.
    return dynamic_cast<FDictionary*>(info);
}
constexpr std::uint32_t kDefaultBaudRate = 9600;
constexpr std::uint32_t kBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                        19200, 38400, 56000, 57600, 115200, 128000, 256000};

// The baud rate to open with; an unknown one is replaced by 9600, in the settings as well.
std::uint32_t checkedBaudRate() {
    int rate = intSetting("baudRate", kDefaultBaudRate);
    if (isKnownBaudRate(rate)) {
        return static_cast<std::uint32_t>(rate);
    }
    // Written back so that later readers of the setting see the rate really in use: 12345 becomes
    // 9600 here. Without settings the returned value alone is corrected.
    if (gSettings != nullptr) {
        gSettings->setObjectForKey(FNumber::numberWithInt(kDefaultBaudRate),
                                   FString::stringWithCString("baudRate"));
    }
    return kDefaultBaudRate;
}

// A missing parity, or a text other than "odd" and "even", means no parity.
platform::SerialParity parityOf(FString* parity) {
    if (parity != nullptr && parity->isEqualToCString("odd")) {
        return platform::SerialParity::odd;
    }
    if (parity != nullptr && parity->isEqualToCString("even")) {
        return platform::SerialParity::even;
    }
    return platform::SerialParity::none;
}

} // namespace

// The cast turns a negative rate into a number above two thousand million, -1 into 4294967295, so
// it matches no entry of the table.
bool isKnownBaudRate(int rate) {
    for (std::uint32_t known : kBaudRates) {
        if (static_cast<std::uint32_t>(rate) == known) {
            return true;
        }
    }
    return false;
}

// Joins the table for a message, with commas between the rates and " or " before the last one, so
// that the text ends in "128000 or 256000".
std::string knownBaudRates() {
    std::string text;
    for (std::size_t at = 0; at < std::size(kBaudRates); ++at) {
        if (at > 0) {
            text += at + 1 == std::size(kBaudRates) ? " or " : ", ";
        }
        text += std::to_string(kBaudRates[at]);
    }
    return text;
}

V24Link::V24Link(V24LinkOwner* application)
    : _application(application), _pendingMessages(new FList()),
      _framesSent("dravel_frames_sent_total", "Data frames sent to the PBX for the first time",
                  MetricType::counter),
      _framesRepeated(
          "dravel_frames_repeated_total",
          "Frames sent to the PBX again (after a NAK, a wrong acknowledgement or the PBX's setup frame)",
          MetricType::counter),
      _naksSent("dravel_naks_sent_total", "NAKs sent for damaged frames from the PBX", MetricType::counter),
      _naksReceived("dravel_naks_received_total", "NAKs received from the PBX", MetricType::counter),
      _enqsSent("dravel_enqs_sent_total", "ENQs sent after an acknowledgement time-out", MetricType::counter),
      _ackTimeouts("dravel_ack_timeouts_total",
                   "Acknowledgement time-outs (20 seconds each) of an outstanding frame",
                   MetricType::counter),
      _linkResets(
          "dravel_link_resets_total",
          "Links reset because of a fault (no acknowledgement within 60 seconds, the serial device failed)",
          MetricType::counter),
      _pendingFrames("dravel_pending_frames", "Frames waiting for the PBX now, behind the one outstanding",
                     MetricType::gauge),
      _pendingHighWater("dravel_pending_frames_high_water",
                        "The most frames that have waited for the PBX at once", MetricType::gauge),
      _framesPossiblyDuplicated("dravel_frames_possibly_duplicated_total",
                                "Frames sent to the PBX again after its setup frame although it may have "
                                "taken them already, so that it may hold them twice",
                                MetricType::counter),
      _dropped(kDroppedMessagesMetric, kDroppedMessagesHelp, MetricType::counter, "reason"),
      _writeBufferCapacity("writeBufferCapacity", kDefaultWriteBufferCapacity) {
    // The labels are spelled as where messages are dropped, such as "pbx_backlog" in
    // handleMessage; a new reason belongs in this list too.
    for (const char* reason : {"empty_message", "pbx_backlog", "link_reset", "shutdown"}) {
        _dropped.declare(reason);
    }
    // The gauge takes its value from the queue itself, so code that adds or removes frames does
    // not update it.
    _pendingFrames.setSampler([this] { return pendingCount(); });
}

// Frames still queued are logged before they are released. The observers and both timers refer to
// this object, so they are taken down with it.
V24Link::~V24Link() {
    if (_pendingMessages->count() > 0 && gLog != nullptr) {
        gLog->log("RouterApplication::~RouterApplication: there are the following pending messages:\n%s\n",
                  _pendingMessages->description()->cString());
    }
    _pendingMessages->removeAllObjects();
    closeDevice();
    if (_ackTimer) {
        _ackTimer->stop();
    }
    stopReopening();
}

bool V24Link::acknowledgementTimerRunning() const {
    return _ackTimer && _ackTimer->isQueued();
}

std::uint32_t V24Link::pendingCount() const {
    return _pendingMessages->count();
}

// Makes what other methods use without a null test: open needs the reopen timer, and deviceLost
// needs both timers and the tokenizer.
bool V24Link::setNext(LinkLayer* next) {
    Link::setNext(next);
    _readBuffer.reset(new FMutableData());
    _readBuffer->setCapacity(kReadBufferCapacity);
    FString* linkedPbx = textSetting("linkedPbx");
    // The comparison respects case: only "hicom150" (also the default) is the Hicom 150 E.
    bool hicom = linkedPbx == nullptr || linkedPbx->isEqualToCString("hicom150");
    _tokenizer.reset(hicom ? new BSCTokenizer() : new A6BSCTokenizer());
    _ackTimer.reset(new FTimer(this, kAcknowledgementSeconds));
    _reopenTimer.reset(new FTimer(this, kFirstReopenSeconds));
    return true;
}

void V24Link::setLog(FLog* log) {
    _serialLog = FRef<FLog>::retain(log);
    // The tokenizer gets the log only if it exists already, so setLog has to follow setNext for
    // the tokenizer's trace lines to appear.
    if (_tokenizer) {
        _tokenizer->setLog(log);
    }
}

// Frames the message and queues it even when the line is free: that keeps the order of arrival and
// leaves sendPendingMessage as the one place where a new data frame is sent.
void V24Link::handleMessage(FData* message) {
    if (!_tokenizer) {
        return;
    }
    if (message == nullptr || message->length() == 0) {
        // An empty frame is the link's setup frame: the PBX would start its acknowledgements anew.
        logIfPresent(gSysLog,
                     "Dravel: empty message from the CSTA client dropped; it is not sent to the PBX\n");
        _dropped.add("empty_message");
        return;
    }
    FData* frame = _tokenizer->frameMessage(message);
    int capacity = _writeBufferCapacity.value();
    // The limit covers the framed bytes that wait, without the outstanding frame, whose length
    // sendPendingMessage has subtracted. With a capacity of 1000 and 990 bytes waiting, a frame of
    // 10 bytes still fits and one of 11 is dropped.
    if (_pendingBytes + frame->length() > static_cast<std::uint64_t>(capacity)) {
        logIfPresent(gSysLog,
                     "Dravel: %d pending messages (%llu bytes) wait for the PBX, no room for one of %u bytes "
                     "(writeBufferCapacity %d): message dropped, closing TCP-client connection\n",
                     static_cast<int>(_pendingMessages->count()),
                     static_cast<unsigned long long>(_pendingBytes), frame->length(), capacity);
        _dropped.add("pbx_backlog");
        _application->closeClient();
        return;
    }
    _pendingMessages->addObject(frame);
    _pendingBytes += frame->length();
    // Raised before the attempt to send, so a frame that leaves at once still counts as one that
    // waited.
    _pendingHighWater.raiseTo(_pendingMessages->count());
    sendPendingMessage();
}

// The retry timer stops first, so that tryReopen does not open the port again beside this attempt.
// A failure starts no retry here; watchForDevice does that.
void V24Link::open() {
    _reopenTimer->stop();
    _deviceOpen = openDevice();
    if (_deviceOpen) {
        startLink();
    }
}

// Opens the dialogue with an empty frame, which counts as unacknowledged, so queued messages wait
// until the PBX has taken it. The setup frame is not kept in _lastV24Message; _setupFramePending
// tells frameToRepeat that it is the one to send again.
void V24Link::startLink() {
    _acknowledged = false;
    _setupFramePending = true;
    ++_frameNumber;
    ask(_tokenizer->emptyFrame());
}

// Counts the outstanding frame along with the queue while it is unacknowledged: three frames
// waiting and one unanswered are reported as 4, 1 of them sent. A frame already acknowledged was
// delivered and is left out, and so is a setup frame, which carries no message.
void V24Link::dropPendingMessages(const char* reason, const char* label) {
    std::uint32_t frames = _pendingMessages->count();
    std::uint64_t bytes = _pendingBytes;
    bool unacknowledged = !_acknowledged && _lastV24Message;
    if (unacknowledged) {
        ++frames;
        bytes += _lastV24Message->length();
        // Cleared so that a second call, such as the one in reinit after timerEvent has dropped
        // the messages, does not count this frame again.
        _lastV24Message.reset();
    }
    if (frames > 0) {
        logIfPresent(gSysLog,
                     "(ERR0070)Dravel: %s; messages for the PBX dropped: %u (%llu bytes), %u of them "
                     "sent but not acknowledged\n",
                     reason, frames, static_cast<unsigned long long>(bytes), unacknowledged ? 1u : 0u);
        _dropped.add(label, frames);
    }
    _pendingMessages->removeAllObjects();
    _pendingBytes = 0;
}

// Sends one frame at most; the others follow as the PBX acknowledges.
void V24Link::flush() {
    sendPendingMessage();
}

// Reopening stops first, so that no timer brings back the device closed below. The messages are
// dropped under the label "shutdown", which keeps them apart from those lost by a reset.
void V24Link::shutdown() {
    stopReopening();
    dropPendingMessages("dravel is shutting down", "shutdown");
    closeDevice();
    Link::shutdown();
}

// Brings the link back to its state between clients: no device, nothing queued or outstanding, and
// no question due. The null tests let it run before setNext has made the timer and the tokenizer.
void V24Link::reinit() {
    // A device still away is looked for on, for the next client.
    _reopenForLink = false;
    // Must come before _acknowledged is set to true below: the old value tells whether the last
    // frame was still unanswered and has to be counted as dropped.
    dropPendingMessages("the links were reset");
    closeDevice();
    _lastV24Message.reset();
    _acknowledged = true;
    // With these two values the first message from the PBX is acknowledged with ACK0, and ACK0 is
    // expected for the first frame sent to it.
    _lastAckWasAck0 = false;
    _expectAck1 = false;
    _pbxAckKnown = true;
    _setupFramePending = false;
    _enquiryCount = 0;
    _questionsDue.clear();
    if (_ackTimer) {
        _ackTimer->stop();
    }
    if (_tokenizer) {
        _tokenizer->reset();
    }
}

void V24Link::stopReopening() {
    if (_reopenTimer) {
        _reopenTimer->stop();
    }
}

bool V24Link::openDevice() {
    init_serial_device();
    return hasDevice();
}

void V24Link::writeToDevice(FData* frame) {
    _v24Socket->writeData(frame);
}

// Can be called without a device. The observers go while _v24Socket still names the handle they
// were registered for, and before it is closed, so that closing it cannot call back into this
// link.
void V24Link::closeDevice() {
    _deviceOpen = false;
    if (!_v24Socket) {
        return;
    }
    FNotificationCenter* center = FNotificationCenter::defaultCenter();
    center->removeObserver(this, FFileHandle::readCompletionNotification(), _v24Socket.get());
    center->removeObserver(this, FFileHandle::failureNotification(), _v24Socket.get());
    _v24Socket->closeFile();
    _v24Socket.reset();
}

// The serial device reports by notification, so a socket event is unexpected here. The bytes are
// read from the socket, but no token is cut from them.
void V24Link::socketNotify(FEvent* event) {
    auto* socket = dynamic_cast<FSocket*>(event->userData());
    if (socket != nullptr && _readBuffer) {
        socket->receive(_readBuffer.get(), kReadBufferCapacity);
    }
    logAssertion("(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for unknown fd %s\n",
                 socket != nullptr ? socket->description()->cString() : "(null)");
}

// Serves both timers: the event's user data singles out the reopen timer, and anything else counts
// as an acknowledgement time-out. Such a time-out asks again with an ENQ until the limit is
// reached, and then the links are reset.
void V24Link::timerEvent(FEvent* event) {
    if (event != nullptr && event->userData() == _reopenTimer.get()) {
        tryReopen();
        return;
    }
    // Twenty seconds after the last question an answer still to come is lost.
    bool answersOverdue = !_questionsDue.empty();
    // Cleared before the ENQ is asked, so that the next answer is matched with the ENQ and not
    // with a question whose answer was lost.
    _questionsDue.clear();
    if (isSettled()) {
        if (!answersOverdue) {
            logAssertion("(ASSERTION FAILED) RouterApplication::processEvent: got a TIMER_EVENT but have no "
                         "un-acknowledged messages, ignoring\n");
        }
        return;
    }
    // Shared with repeatAfterWrongAcknowledgement, so time-outs and wrong acknowledgements of one
    // frame add up. frameTaken and reinit set it back to zero.
    ++_enquiryCount;
    _ackTimeouts.add();
    if (_enquiryCount < kEnquiryLimit) {
        _enqsSent.add();
        ask(_tokenizer->enqFrame());
        return;
    }
    logAssertion("(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (%s) NOT acknowledged "
                 "after 2 enquiries\nClosing V24-connection...\n",
                 hexOf(frameToRepeat()));
    // Dropped here and not left to the reset, so that the log gives the real reason for the loss.
    dropPendingMessages(
        "the PBX did not acknowledge a frame within 60 seconds (ENQ after 20 and 40 seconds), "
        "resetting the links and closing the TCP-client connection");
    resetAfterFault();
}

void V24Link::resetAfterFault() {
    _linkResets.add();
    _application->resetLinks();
}

FString* V24Link::sendBufferEmptyNotification() {
    // Made once: the application finds it by identity.
    static FString* const name = new FString("V24SendBufferEmpty");
    return name;
}

// A notification from a handle that has been closed or replaced names another object than
// _v24Socket and is ignored, so it cannot disturb the device now in use.
void V24Link::performNotification(FNotification* notification) {
    if (notification == nullptr || !hasDevice() || notification->object() != _v24Socket.get()) {
        return;
    }
    // The handle's names and keys are the shared ones, so each is found by identity.
    auto* userInfo = dictionaryOf(notification->userInfo());
    FString* name = notification->name();
    if (name->isEqualToString(FFileHandle::failureNotification())) {
        auto* error = userInfo != nullptr
                          ? dynamic_cast<FNumber*>(userInfo->objectForKey(FFileHandle::errorItem()))
                          : nullptr;
        deviceFailed(error != nullptr ? error->intValue() : 0);
        return;
    }
    if (!name->isEqualToString(FFileHandle::readCompletionNotification())) {
        return;
    }
    auto* data = userInfo != nullptr ? dataObject(userInfo->objectForKey(FFileHandle::notificationDataItem()))
                                     : nullptr;
    // Missing or empty data takes the same path as a failure: the device counts as lost, and no
    // further read is started on this handle.
    if (data == nullptr || data->length() == 0) {
        logAssertion("(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n");
        deviceLost("reported the end of its data");
        return;
    }
    takeReadData(data);
}

void V24Link::deviceFailed(int error) {
    deviceLost(FString::stringWithFormat("failed: %s", systemErrorText(error)->cString())->cString());
}

// An unset device gives an empty text and not null, because the result goes straight into log
// lines and to the call that opens the port.
const char* V24Link::deviceName() {
    FString* device = textSetting("serialDevice");
    return device != nullptr ? device->cString() : "";
}

void V24Link::deviceLost(const char* what) {
    // A USB adapter pulled out: nothing comes from the device any more, and no time-out may end the
    // client's link meanwhile. The messages wait for the device.
    logIfPresent(gSysLog,
                 "(WRN0072)Dravel: serial device %s %s; it is closed and opened again after %d s, then at "
                 "growing intervals up to %d s until it is back; messages for the PBX wait for it\n",
                 deviceName(), what, int(kFirstReopenSeconds), int(kLongestReopenSeconds));
    // Unlike reinit, this leaves the queue, _acknowledged and _lastV24Message as they are:
    // restartAfterReopen needs them to decide whether the outstanding frame goes out again.
    closeDevice();
    _ackTimer->stop();
    // Questions due and a half-received frame belong to the lost connection. If they were kept,
    // the first bytes after reopening would be matched with them or joined to them.
    _questionsDue.clear();
    _tokenizer->reset();
    _reopenForLink = true;
    scheduleReopen(kFirstReopenSeconds);
}

// Only looks for the device: with _reopenForLink false, tryReopen closes the port again as soon as
// it opens, and the search ends there.
void V24Link::watchForDevice() {
    _reopenForLink = false;
    scheduleReopen(kFirstReopenSeconds);
}

// The delay is remembered so that tryReopen can double it after the next failure.
void V24Link::scheduleReopen(double seconds) {
    _reopenSeconds = seconds;
    _reopenTimer->setDelay(seconds);
    _reopenTimer->start();
}

void V24Link::tryReopen() {
    // The error is not asked for, and a failed try writes no log line of its own; the wait doubles
    // instead, from 4 seconds to 8 for example, until it reaches kLongestReopenSeconds.
    platform::SerialHandle port = openConfiguredPort(nullptr);
    if (port == platform::kNoSerialHandle) {
        scheduleReopen(std::min(2 * _reopenSeconds, kLongestReopenSeconds));
        return;
    }
    logIfPresent(gSysLog, "Dravel: serial device %s is back\n", deviceName());
    if (!_reopenForLink) {
        // Opened for each client; it is there for the next one.
        platform::closeSerialPort(port);
        return;
    }
    attachDevice(port);
    restartAfterReopen();
}

void V24Link::restartAfterReopen() {
    // What the PBX took of the frame outstanding when the device went is unknown: it goes again
    // after the setup frame, which starts the PBX's count of acknowledgements anew.
    if (!_acknowledged && _lastV24Message) {
        // A new list is built to put the outstanding frame in front. With A (10 bytes) outstanding
        // and B and C (50 bytes together) waiting, the order becomes A, B, C.
        FRef<FList> requeued(new FList());
        requeued->addObject(_lastV24Message.get());
        for (FListNode* position = _pendingMessages->firstNode(); position != nullptr;) {
            requeued->addObject(_pendingMessages->nextObject(position));
        }
        _pendingMessages = requeued;
        // sendPendingMessage took this length off when the frame left the queue, so it is added
        // again: 50 + 10 = 60 in the example.
        _pendingBytes += _lastV24Message->length();
        _framesPossiblyDuplicated.add();
        logIfPresent(gSysLog, "(WRN0073)Dravel: a message was not acknowledged before the serial device went "
                              "away; it is sent again and may reach the PBX twice\n");
    }
    // The message is back in the queue if it was unacknowledged. With this reference gone,
    // frameToRepeat returns the setup frame that startLink is about to send.
    _lastV24Message.reset();
    _expectAck1 = false;
    _pbxAckKnown = true;
    startLink();
}

void V24Link::takeReadData(FData* data) {
    // The acknowledgement timer keeps running: an outstanding frame times out counted from when it
    // was last sent, however much else the PBX says meanwhile.
    if (processV24message(data) == 0) {
        if (gSysLog != nullptr) {
            gSysLog->log("(ERR0027)Dravel: problem while processing serial message. Killing process\n");
        }
        logAssertion("(ASSERTION FAILED) RouterApplication::processEvent:Got a problem while processEvent\n"
                     "Killing Process...");
        _application->stopAfterFault();
    }
    // attachDevice asks for the first read and this line for each one after it. Handling the
    // tokens may have closed the device, hence the test.
    if (_v24Socket) {
        _v24Socket->readInBackgroundAndNotify();
    }
}

// The timer restarts for questions, which come through ask. Acknowledgements and NAKs sent to the
// PBX pass false, so that they do not prolong the wait for an outstanding frame. Returns the bytes
// handed to the device, or 0 without one.
std::uint32_t V24Link::send_V24Message(bool restartTimer, FData* frame) {
    if (_serialLog && _serialLog->isEnabled()) {
        logIfPresent(_serialLog.get(), "RouterApplication::send_V24Message sending to V24:\n%s\n",
                     frame->spacedHexDescription()->cString());
    }
    if (!hasDevice()) {
        logAssertion("(ASSERTION FAILED) RouterApplication::send_V24Message: no v24Socket\n");
        return 0;
    }
    if (restartTimer) {
        _ackTimer->start();
    }
    if (_serialLog && _serialLog->isEnabled()) {
        logIfPresent(_serialLog.get(), "RouterApplication::send_V24Message(): <%s>\n",
                     frame->description()->cString());
    }
    writeToDevice(frame);
    return frame->length();
}

FMutableDictionary* V24Link::emptyUserInfo() {
    // Made anew only when an observer kept the last one or put something in it.
    if (!_emptyUserInfo || !_emptyUserInfo->isHeldOnce() ||
        _emptyUserInfo->changeStamp() != _emptyUserInfoStamp) {
        _emptyUserInfo.reset(new FMutableDictionary());
        _emptyUserInfoStamp = _emptyUserInfo->changeStamp();
    }
    return _emptyUserInfo.get();
}

// Moves the first queued frame into _lastV24Message and sends it. It runs after each new message
// and each frame taken, and it returns true only if a frame went out. On a settled link with an
// empty queue it announces that instead.
bool V24Link::sendPendingMessage() {
    // Without the device the frames wait for it.
    if (!isSettled() || !hasDevice()) {
        return false;
    }
    _lastV24Message.reset();
    if (_pendingMessages->count() == 0) {
        FNotificationQueue::defaultQueue()->enqueueNotificationName(
            sendBufferEmptyNotification(), _application->applicationObject(), emptyUserInfo());
        return false;
    }
    const char* pendingLine =
        "RouterApplication::sendPendingMessage: There are currently %d pending messages\n";
    int pending = static_cast<int>(_pendingMessages->count());
    // Asked first: both traces are nearly always off, and the line is made for every frame.
    for (FLog* trace : {_application->tcpLog(), _serialLog.get()}) {
        if (trace != nullptr && trace->isEnabled()) {
            trace->log(pendingLine, pending);
        }
    }
    // Retained before its node is removed, as the list may hold the last other reference to the
    // frame.
    _lastV24Message = FRef<FData>::retain(static_cast<FData*>(_pendingMessages->firstObject()));
    _acknowledged = false;
    _pendingBytes -= _lastV24Message->length();
    _pendingMessages->removeNode(_pendingMessages->firstNode());
    _framesSent.add();
    // A new frame gets a new number, while repeats and ENQs keep the current one, so that their
    // answers count for the same frame.
    ++_frameNumber;
    ask(_lastV24Message.get());
    return true;
}

// Records what is asked and sends it with the timer restarted. Whatever the PBX has to acknowledge
// goes through here; a frame sent directly with send_V24Message leaves no question behind.
void V24Link::ask(FData* frame) {
    if (_questionsDue.size() == kQuestionsDueLimit) {
        // Only a PBX that answers nothing gets here; none of these answers can be placed any more.
        std::fill(_questionsDue.begin(), _questionsDue.end(), kStaleQuestion);
        _questionsDue.pop_front();
    }
    // Added after the marking above, so in a full queue this question alone keeps a number that
    // can match.
    _questionsDue.push_back(_frameNumber);
    send_V24Message(true, frame);
}

// A settled link still keeps its timer while answers are due, so that timerEvent can clear the
// questions whose answers never come.
void V24Link::stopTimerWhenSettled() {
    if (isSettled() && _questionsDue.empty()) {
        _ackTimer->stop();
    }
}

// Returns 0 when a token could not be handled, which makes takeReadData stop the program. That
// result starts in repeatAfterWrongAcknowledgement and comes here by way of takeAnswer and
// takeToken.
int V24Link::processV24message(FData* bytes) {
    // Every token in the buffer is taken now: the PBX waits for the answers to all of them.
    bool failed = false;
    takeTokens(*_tokenizer, bytes, _serialLog.get(), "RouterApplication::processV24message", [&](int token) {
        failed = takeToken(token) == 0;
        // A device that failed while answering has had the links reset; the rest is stale.
        return !failed && hasDevice();
    });
    return failed ? 0 : 1;
}

int V24Link::takeToken(int token) {
    switch (token) {
    case BSCTokenizer::TT_ACK0:
    case BSCTokenizer::TT_ACK1:
    case BSCTokenizer::TT_NAK: {
        int result = takeAnswer(token);
        // Checked after the answer is handled, because handling it may have sent the next frame,
        // whose time-out must go on running.
        stopTimerWhenSettled();
        return result;
    }
    case BSCTokenizer::TT_ENQ:
        // Repeats the last acknowledgement without switching _lastAckWasAck0, since no new message
        // has arrived. Before the first message after a reset this is ACK1.
        send_V24Message(false, _lastAckWasAck0 ? _tokenizer->ack0Frame() : _tokenizer->ack1Frame());
        return 1;
    case BSCTokenizer::TT_NAKMESSAGE:
        // The alternation stays as it is: the damaged frame was not taken, so its repetition gets
        // the acknowledgement that was due anyway.
        _naksSent.add();
        send_V24Message(false, _tokenizer->nakFrame());
        return 1;
    case BSCTokenizer::TT_MESSAGE:
        takeMessage();
        return 1;
    default:
        return 1;
    }
}

// Sorts out answers that cannot concern the current frame before it looks at their kind: none
// asked for, one to an outdated question, one that follows the PBX's setup frame, or one to a
// frame already acknowledged. Only then does the expected acknowledgement release the next frame,
// while a NAK or a wrong acknowledgement repeats this one.
int V24Link::takeAnswer(int token) {
    bool nak = token == BSCTokenizer::TT_NAK;
    bool ack1 = token == BSCTokenizer::TT_ACK1;
    if (nak) {
        _naksReceived.add();
    }
    if (_questionsDue.empty()) {
        reportUnaskedAnswer(nak, ack1);
        return 1;
    }
    // The PBX answers in order, so this answers the oldest question still due (or, when an answer
    // was lost, a later one about the same frame, which says no less).
    std::uint64_t askedAbout = _questionsDue.front();
    _questionsDue.pop_front();
    // Suppose frame 7 is outstanding when the PBX sends its setup frame: the question about 7
    // becomes stale. The next answer removes it and is ignored, and an ENQ is asked under number
    // 7. The answer after that matches and decides.
    if (askedAbout != _frameNumber) {
        askPbxAckOnceNoAnswerIsDue();
        logAssertion(
            "RouterApplication::processV24message: %s answers a question about an earlier frame or one "
            "asked before the PBX's setup frame, ignoring\n",
            nak    ? "NAK"
            : ack1 ? "ACK1"
                   : "ACK0");
        return 1;
    }
    if (!_pbxAckKnown) {
        // A NAK does not say which acknowledgement comes next, so the question is put again.
        if (nak) {
            askPbxAckOnceNoAnswerIsDue();
            return 1;
        }
        return takeAnswerAfterPbxSetup(ack1);
    }
    if (_acknowledged) {
        reportUnaskedAnswer(nak, ack1);
        return 1;
    }
    if (!nak && ack1 == _expectAck1) {
        // Acknowledgements alternate: after ACK0 is accepted, ACK1 is due. This is switched before
        // frameTaken, which may send the next frame at once.
        _expectAck1 = !ack1;
        frameTaken();
        return 1;
    }
    if (!_questionsDue.empty()) {
        return 1; // a later answer about this frame is still to come; it decides
    }
    if (nak) {
        repeatFrame(frameToRepeat());
        return 1;
    }
    return repeatAfterWrongAcknowledgement();
}

void V24Link::reportUnaskedAnswer(bool nak, bool ack1) {
    if (nak) {
        // A stray NAK (line noise) asks for nothing.
        logAssertion("(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message is empty, but "
                     "got NAK; ignoring\n");
        return;
    }
    logAssertion("(ASSERTION FAILED) RouterApplication::processV24message: lastMessage acknowledged a second "
                 "time with %s, ignoring\n",
                 ack1 ? "ACK1" : "ACK0");
}

void V24Link::frameTaken() {
    // The state is updated before sendPendingMessage is called, since that sends nothing while the
    // link is not settled.
    _acknowledged = true;
    _enquiryCount = 0;
    _setupFramePending = false;
    sendPendingMessage();
}

void V24Link::askAfterPbxSetup() {
    // The PBX may have restarted, forgetting a frame it took without acknowledging it, and counts
    // its acknowledgements anew: answers to what was asked before tell nothing now, and no frame
    // goes before the PBX has said with which acknowledgement it takes the next one.
    std::fill(_questionsDue.begin(), _questionsDue.end(), kStaleQuestion);
    // Due ACK0 before, one restart at most can lie between: a second setup frame may follow an
    // acknowledgement that came after the first and was not heeded.
    _answerTellsWhetherTaken = _pbxAckKnown && !_acknowledged && !_expectAck1;
    // Set after _answerTellsWhetherTaken, which needs the old value. A second setup frame before
    // the answer finds false here, and the answer then no longer tells whether the frame was
    // taken.
    _pbxAckKnown = false;
    askPbxAckOnceNoAnswerIsDue();
}

void V24Link::askPbxAckOnceNoAnswerIsDue() {
    // Asked while earlier answers may still come, the answer could not be told from them.
    if (!_pbxAckKnown && _questionsDue.empty()) {
        // ask records the current frame number, so the answer to this ENQ is not rejected in
        // takeAnswer as one about an earlier frame.
        ask(_tokenizer->enqFrame());
    }
}

int V24Link::takeAnswerAfterPbxSetup(bool ack1) {
    _pbxAckKnown = true;
    // The PBX names its last acknowledgement, so the other one is due next. If ACK0 was due and
    // the answer is ACK0, the frame was taken and ACK1 follows; if the answer is ACK1, the frame
    // is repeated and ACK0 is due for it.
    _expectAck1 = !ack1;
    if (_acknowledged) {
        sendPendingMessage();
        return 1;
    }
    // Due ACK0 before, the PBX says ACK1 only when it has not taken the frame (or forgot it) and
    // ACK0 only when it has. Due ACK1, both answers fit both cases.
    if (_answerTellsWhetherTaken && !ack1) {
        frameTaken();
        return 1;
    }
    // A clear ACK1 means that the PBX does not have the frame, so its repetition is no possible
    // duplicate. A setup frame leaves _lastV24Message null and is not counted either.
    if (!_answerTellsWhetherTaken && _lastV24Message) {
        _framesPossiblyDuplicated.add();
        logIfPresent(gSysLog,
                     "(WRN0071)Dravel: the PBX started its link anew before it acknowledged a message; "
                     "the message is sent again and may reach the PBX twice\n");
    }
    repeatFrame(frameToRepeat());
    return 1;
}

// Acknowledges with ACK0 and ACK1 in turn and switches before the message is passed on, so an ENQ
// handled later repeats the acknowledgement just sent. An empty message takes its turn as well,
// but it is treated as the PBX's setup frame and not passed on.
void V24Link::takeMessage() {
    send_V24Message(false, _lastAckWasAck0 ? _tokenizer->ack1Frame() : _tokenizer->ack0Frame());
    _lastAckWasAck0 = !_lastAckWasAck0;
    FData* message = _tokenizer->tokenMessage();
    if (message != nullptr && message->length() > 0) {
        passOn(message);
        return;
    }
    logAssertion("RouterApplication : Got empty message from V24 (setup ?) => ignoring\n");
    // The PBX has started its link anew: the fragments it sent before belong to no message now.
    _application->setupFrameReceived();
    askAfterPbxSetup();
}

// Keeps the frame number and counts as a repetition, so _framesSent holds first transmissions
// only.
void V24Link::repeatFrame(FData* frame) {
    _framesRepeated.add();
    ask(frame);
}

// An outstanding message comes before the setup frame. The result is null when there is neither,
// which hexOf shows as "EMPTY".
FData* V24Link::frameToRepeat() const {
    if (_lastV24Message) {
        return _lastV24Message.get();
    }
    return _setupFramePending ? _tokenizer->emptyFrame() : nullptr;
}

// Counts towards the same limit as the time-outs. Below it the frame is sent again; at the limit
// the result 0 leads to the end of the program, whereas a time-out at the limit resets the links.
int V24Link::repeatAfterWrongAcknowledgement() {
    ++_enquiryCount;
    FData* frame = frameToRepeat();
    if (_enquiryCount < kEnquiryLimit) {
        repeatFrame(frame);
        return 1;
    }
    logAssertion(
        "(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message (%s) NOT acknowledged "
        "after 2 enquiries\n",
        hexOf(frame));
    return 0;
}

void V24Link::init_serial_device() {
    logAssertion("RouterApplication::init_serial_device()\n");
    // A handle still open is given up before the port is opened again.
    closeDevice();
    int error = 0;
    platform::SerialHandle port = openConfiguredPort(&error);
    if (port == platform::kNoSerialHandle) {
        if (gSysLog != nullptr) {
            gSysLog->log("(ERR0021)Dravel: Could not open serial device %s: %d = %s \n", deviceName(), -1,
                         systemErrorText(error)->cString());
        }
        return;
    }
    attachDevice(port);
    if (gSysLog != nullptr) {
        gSysLog->logEvent("Dravel Serial Device initialized.\n");
    }
}

// Both the first opening and every retry come through here, so a device that returns gets the
// configured line settings again. The caller has to dispose of the handle: attachDevice hands it
// to _v24Socket, and tryReopen closes it when no link waits for it.
platform::SerialHandle V24Link::openConfiguredPort(int* error) {
    int ignored = 0;
    platform::SerialHandle port = platform::openSerialPort(deviceName(), error != nullptr ? error : &ignored);
    if (port != platform::kNoSerialHandle) {
        configureDevice(port);
    }
    return port;
}

void V24Link::attachDevice(platform::SerialHandle port) {
    _v24Socket.reset(new FFileHandle(port));
    FNotificationCenter* center = FNotificationCenter::defaultCenter();
    for (FString* name : {FFileHandle::readCompletionNotification(), FFileHandle::failureNotification()}) {
        // Registered for this handle alone, and before the first read is requested below, so that
        // its completion finds an observer.
        center->addObserver(this, FNotificationCenter::performNotificationSelector(), name, _v24Socket.get());
    }
    _deviceOpen = true;
    _v24Socket->readInBackgroundAndNotify();
}

void V24Link::configureDevice(platform::SerialHandle port) {
    // Queue sizes are the driver's own on this platform; there is nothing like SetupComm.
    platform::purgeSerialPort(port);
    platform::SerialSettings& settings = _lineSettings;
    // The port's present settings are read first and then changed, so dataBits keeps the port's
    // own value when it is not configured.
    platform::getSerialSettings(port, &settings);
    settings.baudRate = checkedBaudRate();
    settings.dataBits = intSetting("dataBits", settings.dataBits);
    settings.parity = parityOf(textSetting("parity"));
    // Any configured value other than 1 selects two stop bits.
    settings.stopBits = intSetting("stopBits", 1) == 1 ? 1 : 2;
    if (!platform::setSerialSettings(port, settings) && gLog != nullptr) {
        gLog->log("RouterApplication::init_serial_device(): SetCommState() failed, error = %d\n",
                  platform::lastSystemError());
    }
}

const char* V24Link::hexOf(FData* frame) {
    return frame != nullptr ? frame->spacedHexDescription()->cString() : "EMPTY";
}

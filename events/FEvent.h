/*
 * Carries one entry of the event loop's queue: the number that selects its handling, the processor
 * that receives it, optional user data and a time stamp. Processor and user data are retained, so
 * a waiting event keeps both alive. The loop refills a processed event through the setters and
 * posts it again.
 */
#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "foundation/FTime.h"

#include <cstdint>

// Event type numbers.
enum : std::int32_t {
    TIMER_EVENT = 0,
    SOCKET_NOTIFY = 1400,
    ACCEPT_NOTIFY = 1401,
    CONNECT_NOTIFY = 1402,
    HANDLE_SIGNALLED = 1600,
    SHUTDOWN_EVENT = 1700,
    LOOP_NOTIFICATION_EVENT = 1800,
};

// One unit of work for the event loop, handled by its processor.
class FEvent : public FObject {
public:
    // Time stamp currentTime().
    FEvent();
    explicit FEvent(double timeStamp);

    FString* className() override;
    // "<FEvent: type=%d, _userData=0x%x, timeStamp=%f>"
    FString* description() override;

    std::int32_t type() const { return _type; }
    void setType(std::int32_t type) { _type = type; }
    FObject* processor() const { return _processor.get(); }
    // Null lets go of the processor, which is how the loop empties a spare event.
    void setProcessor(FObject* processor) { _processor = FRef<FObject>::retain(processor); }
    FObject* userData() const { return _userData.get(); }
    void setUserData(FObject* userData) { _userData = FRef<FObject>::retain(userData); }
    double timeStamp() const { return _timeStamp; }
    void setTimeStamp(double timeStamp) { _timeStamp = timeStamp; }

protected:
    ~FEvent() override = default;

private:
    FRef<FObject> _processor;
    double _timeStamp;
    // The initial value equals TIMER_EVENT; it is no mark for a type not yet set.
    std::int32_t _type = 0;
    FRef<FObject> _userData;
};

#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FTimer;

// What a listener does when the system refuses it a connection (no descriptors, no memory): it
// stops watching for connections for a while instead of trying again at every wait, which would
// spin and write a line per try. The first failure pauses for kFirstPause, each failure right
// after a pause doubles it up to kLongestPause; one line tells each pause, and one line the first
// accept after them. The pauses run on the timers' clock.
//
// A connection that waits meanwhile stays queued by the system and is taken after the pause.
class FAcceptBackOff : public FObject {
public:
    static constexpr double kFirstPause = 1;
    static constexpr double kLongestPause = 30;

    explicit FAcceptBackOff(std::int32_t port);

    FString* className() override;
    // The pause's timer: the listener takes connections again.
    void processEvent(FEvent* event) override;

    // Whether the listener should leave its connections waiting now.
    bool paused() const { return _paused; }
    // An accept failed with the system's error number: a failure of that one connection is only
    // counted, any other starts a pause (and its line).
    void failed(int error);
    // An accept succeeded: after pauses, the line that says so.
    void succeeded();
    // Accept failures that paused the listener, since it began.
    std::uint64_t pauses() const { return _pauses; }

protected:
    ~FAcceptBackOff() override;

private:
    std::int32_t _port;
    bool _paused = false;
    double _pause = kFirstPause;
    // Failures since the last accept that worked, and when the first of them happened.
    std::uint32_t _failures = 0;
    double _firstFailure = 0;
    std::uint64_t _pauses = 0;
    FRef<FTimer> _timer;
};

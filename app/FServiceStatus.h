#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <functional>
#include <string>

class FTimer;

// The program's state for a supervising service manager (systemd's STATUS=), in three parts: the
// state (link, client), the counters (messages each way) and the last fault. One line "state,
// counters, last fault"; empty parts are left out.
struct ServiceStatusText {
    std::string state;
    std::string counters;
    std::string fault;

    std::string line() const;
};

// What the service manager is told: a change of the state or of the last fault at once, a change
// of the counters alone at most once per kCounterSeconds, so that busy traffic costs the manager
// about one message a second and not one per relayed message. Counters held back go out when the
// interval has passed, even when no further event comes.
//
// Life: the application owns it and is the only one that offers lines; its timer targets it.
class FServiceStatus : public FObject {
public:
    static constexpr double kCounterSeconds = 1;
    using Sender = std::function<void(const std::string& line)>;

    explicit FServiceStatus(Sender send);

    FString* className() override;
    // The timer: sends the counters held back.
    void processEvent(FEvent* event) override;

    // The status as of now (timer clock seconds).
    void offer(const ServiceStatusText& status, double now);
    // Sends what was held back when its interval has passed; answers whether something waits.
    bool flush(double now);
    // When a held-back line may go; meaningful while one waits.
    double dueAt() const { return _lastSent + kCounterSeconds; }

protected:
    ~FServiceStatus() override;

private:
    void send(const ServiceStatusText& status, double now);
    // Wakes the program for the held-back line where there is a timer queue to wait in.
    void armTimer(double now);

    Sender _send;
    FRef<FTimer> _timer;
    ServiceStatusText _sent;
    ServiceStatusText _heldBack;
    bool _anySent = false;
    bool _waiting = false;
    double _lastSent = 0;
};

#include "app/FSignalRouter.h"

#include "events/FEventLoop.h"
#include "events/FWaitSource.h"
#include "events/FdEventLoop.h"
#include "foundation/FLog.h"
#include "foundation/FRef.h"
#include "platform/ManualResetEvent.h"
#include "platform/Signals.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

// The event the handlers set, and the source that waits on it in the application's loop: the
// source resets the event, then takes what the handlers recorded.
struct FSignalRouter::Route {
    platform::ManualResetEvent event;
    FRef<FWaitSource> source;
    // What the handlers set: the event, or the loop's interrupt when the event could not be made.
    platform::ManualResetEvent* wake = nullptr;
};

namespace {

enum class Catcher { timeout, exitServer, justDie, reload };

struct CaughtSignal {
    platform::SignalId id;
    Catcher catcher;
};

// Installation order.
constexpr CaughtSignal kCaughtSignals[] = {
    {platform::SignalId::Pipe, Catcher::timeout},
    {platform::SignalId::Interrupt, Catcher::exitServer},
    {platform::SignalId::Terminate, Catcher::exitServer},
    {platform::SignalId::SegmentationFault, Catcher::justDie},
    {platform::SignalId::Abort, Catcher::justDie},
    // An operator's or a log rotation's hang-up asks for the configuration to be read again.
    {platform::SignalId::Hangup, Catcher::reload},
};

// What a handler may reach: the event of the router's route.
std::atomic<platform::ManualResetEvent*> gSignalWake{nullptr};

// The lines of a segmentation fault, made in advance: the process ends inside the handler.
char gSegvLogLine[96];
char gSegvSysLogLine[96];

void wakeLoop(int number) {
    platform::rememberSignal(number);
    if (platform::ManualResetEvent* wake = gSignalWake.load()) {
        wake->set();
    }
}

void exit_server(int number) {
    requestEventLoopStop();
    wakeLoop(number);
}

void reload(int number) {
    wakeLoop(number);
}

void timeout(int number) {
    platform::ignoreSignal(platform::signalNumber(platform::SignalId::Pipe));
    wakeLoop(number);
}

void just_die(int number) {
    if (number == platform::signalNumber(platform::SignalId::SegmentationFault)) {
        if (gLog != nullptr) {
            platform::writeFromSignalHandler(gSegvLogLine);
        }
        if (gSysLog != nullptr) {
            platform::writeFromSignalHandler(gSegvSysLogLine);
        }
        platform::exitFromSignalHandler(1);
    }
    wakeLoop(number);
}

platform::SignalHandler handlerOf(Catcher catcher) {
    switch (catcher) {
    case Catcher::timeout:
        return timeout;
    case Catcher::exitServer:
        return exit_server;
    case Catcher::justDie:
        return just_die;
    case Catcher::reload:
        return reload;
    }
    return nullptr;
}

// A number without a handler of its own is taken as fatal.
Catcher catcherOf(int number) {
    for (const CaughtSignal& caught : kCaughtSignals) {
        if (platform::signalNumber(caught.id) == number) {
            return caught.catcher;
        }
    }
    return Catcher::justDie;
}

void prepareSegvLines() {
    int number = platform::signalNumber(platform::SignalId::SegmentationFault);
    std::snprintf(gSegvLogLine, sizeof gSegvLogLine, "just_die: ***Signal caught (%s), exiting.\n",
                  platform::signalName(number).c_str());
    std::snprintf(gSegvSysLogLine, sizeof gSegvSysLogLine, "(ERR0018)Signal caught: just_die %d\n", number);
}

} // namespace

FSignalRouter::FSignalRouter(SignalTarget& target) : _target(target) {
    std::fill(std::begin(_signals), std::end(_signals), -1);
    makeRoute();
}

FSignalRouter::~FSignalRouter() {
    platform::ManualResetEvent* own = _route->wake;
    gSignalWake.compare_exchange_strong(own, nullptr);
    _route->source->stop();
}

void FSignalRouter::makeRoute() {
    _route = std::make_unique<Route>();
    Route& route = *_route;
    route.source = FRef<FWaitSource>(new FWaitSource(route.event.waitHandle(), [this, &route] {
        // Reset first: a signal caught from here on sets the event again.
        route.event.reset();
        handleCaughtSignals();
    }));
    if (route.event.isValid() && route.source->start()) {
        route.wake = &route.event;
    } else if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        // Without an event of their own, the loop's interrupt still wakes it for a stop request;
        // the signals' lines are written at the shutdown.
        route.wake = &loop->interruptEvent();
    }
    gSignalWake = route.wake;
}

void FSignalRouter::installHandlers() {
    prepareSegvLines();
    int place = 0;
    for (const CaughtSignal& caught : kCaughtSignals) {
        int number = platform::signalNumber(caught.id);
        platform::installSignalHandler(number, handlerOf(caught.catcher));
        _signals[place++] = number;
    }
}

void FSignalRouter::restoreDefaults() {
    for (std::int32_t number : _signals) {
        if (number != -1) {
            platform::restoreDefaultSignal(number);
        }
    }
}

void FSignalRouter::handleCaughtSignals() {
    while (int number = platform::takeRememberedSignal()) {
        handleSignal(number);
    }
}

void FSignalRouter::handleSignal(int number) {
    std::string name = platform::signalName(number);
    switch (catcherOf(number)) {
    case Catcher::exitServer:
        gLog->log("FApplication exit_server requested (%d, %s)\n", number, name.c_str());
        _target.signalledStop();
        break;
    case Catcher::timeout:
        if (number == platform::signalNumber(platform::SignalId::Pipe)) {
            gLog->log("timeout: ***SIGPIPE caught.\n");
        } else {
            gLog->log("timeout: ***Signal caught (%d).\n", number);
        }
        gSysLog->log("(ERR0015)Signal caught: timeout %d\n", number);
        break;
    case Catcher::reload:
        _target.signalledReload();
        break;
    case Catcher::justDie:
        if (!name.empty()) {
            gLog->log("just_die: ***Signal caught (%s), exiting.\n", name.c_str());
        } else {
            gLog->log("just_die: ***Signal caught (%d), exiting.\n", number);
        }
        gSysLog->log("(ERR0018)Signal caught: just_die %d\n", number);
        _target.signalledFault();
        break;
    }
}

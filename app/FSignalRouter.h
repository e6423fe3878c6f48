#pragma once

#include <cstdint>
#include <memory>

// What a caught signal asks of the program's frame. Called on the loop's thread, once for every
// signal caught, after the signal's line was written.
class SignalTarget {
public:
    // SIGHUP: read the configuration again.
    virtual void signalledReload() = 0;
    // SIGINT, SIGTERM: end through the normal shutdown.
    virtual void signalledStop() = 0;
    // A fatal signal the process survived (SIGABRT): end through the normal shutdown, as a fault.
    virtual void signalledFault() = 0;

protected:
    ~SignalTarget() = default;
};

// The program's signals, from the handler to the frame. The handlers only record the signal and set
// the route's own event, which the loop waits on with everything else (no flag shared with anyone,
// no time-out); on the loop's thread the router writes each signal's lines and tells the target.
// A stop signal also sets the loop's stop request in the handler, so that a stop is never lost when
// the route could not be made. A segmentation fault ends the process inside its handler, with
// status 1, after lines made in advance.
//
// One router at a time: the handlers reach the one that made its route last.
class FSignalRouter {
public:
    // Places for the numbers of the signals with handlers.
    static constexpr int kSignalPlaces = 20;

    // Makes the route to the application's loop (the handlers come with installHandlers).
    explicit FSignalRouter(SignalTarget& target);
    ~FSignalRouter();
    FSignalRouter(const FSignalRouter&) = delete;
    FSignalRouter& operator=(const FSignalRouter&) = delete;

    // Installs the handlers of SIGPIPE, SIGINT, SIGTERM, SIGSEGV, SIGABRT and SIGHUP, recording
    // their numbers in that order; a signal the platform does not have is still recorded.
    void installHandlers();
    // Puts every recorded signal back to its default action.
    void restoreDefaults();
    // Writes the lines of the signals caught since the last call and tells the target what each
    // one asks for. The loop's route calls it; the frame calls it too where a caught signal's line
    // must come first (the shutdown).
    void handleCaughtSignals();

    // The recorded numbers in installation order; -1 in unused places.
    const std::int32_t* signals() const { return _signals; }

private:
    struct Route;

    void makeRoute();
    void handleSignal(int number);

    SignalTarget& _target;
    std::int32_t _signals[kSignalPlaces];
    std::unique_ptr<Route> _route;
};

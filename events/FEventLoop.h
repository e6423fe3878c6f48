#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <atomic>
#include <cstdint>

class FEvent;
class FList;

// Request flags, 0 at start, never cleared. Other threads and signal handlers set them (and then
// wake the loop). What another thread hands over otherwise reaches the loop through a wait handle
// of its own (FWaitSource), never through a flag shared with others.
static_assert(std::atomic<unsigned char>::is_always_lock_free);
// The program is to end.
extern std::atomic<unsigned char> gStopRequested;
// Every loadable module has stopped: the last condition for run() to return.
extern std::atomic<unsigned char> gModulesStopped;

// Sets gStopRequested. Safe in a signal handler.
void requestEventLoopStop();

// The loop of a framework program: takes events from its queue one at a time, hands each to its
// processor, delivers queued notifications in between and drains the autorelease pool after
// every event. Waiting for activity is a subclass's work; here the wait operations do nothing.
class FEventLoop : public FObject {
public:
    FEventLoop();

    FString* className() override;
    // SHUTDOWN_EVENT and LOOP_NOTIFICATION_EVENT (posted as "EventLoopNotification") are the
    // loop's own; every other event goes to its processor between the application's
    // willProcessEvent and didProcessEvent.
    void processEvent(FEvent* event) override;

    // Virtual slots in this order, after the ones of FObject.

    // Returns once gStopRequested and gModulesStopped are both set.
    virtual void run();
    // Called by the application after run() returned.
    virtual void releaseHandles();
    // One pass of waiting: -1 until something happens, 0 only polls.
    virtual void wait(int milliseconds);
    virtual void waitIndefinitely();

    // Appends the event; the queue retains it.
    void postEvent(FEvent* event);
    // Appends a new event of the type for the processor; the last one processed that no one kept
    // is used again for it.
    void postEvent(std::int32_t type, FObject* processor, FObject* userData = nullptr);
    // Drops every queued event with the template's processor, type and user data (identity).
    void removeMatchingEvents(FEvent* pattern);
    // The same without a template event.
    void removeMatchingEvents(FObject* processor, std::int32_t type, FObject* userData);
    // The next event (autoreleased), or null once the program is to end.
    FEvent* getNextEvent();

    bool hasQueuedEvents();

protected:
    ~FEventLoop() override;

private:
    // Posts SHUTDOWN_EVENT once the program is to end (once).
    void postRequestedEvents();
    void postApplicationEvent(std::int32_t type);
    FEvent* takeFirstEvent();
    // Delivers queued notifications until none is left or an event has been posted.
    void deliverQueuedNotifications();
    // A processed event that no one else holds is kept for the next postEvent, emptied of its
    // processor and user data.
    void keepAsSpare(FRef<FEvent> processed);

    FRef<FList> _events;
    FRef<FEvent> _spareEvent;
    bool _shutdownPosted = false;
};

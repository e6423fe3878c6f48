/*
 * Dispatches loop events and notifications to overridable handlers and forwards messages to the
 * next stage. The shutdown flag silences processEvent and perform, while passOn keeps forwarding.
 * Nothing here clears the flag again.
 */
#include "relay/Link.h"

#include "events/FEvent.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

Link::~Link() {
    // Otherwise the centre could notify a destroyed link.
    FNotificationCenter::defaultCenter()->removeObserver(this);
}

void Link::processEvent(FEvent* event) {
    if (_shutdown || event == nullptr) {
        return;
    }
    switch (event->type()) {
    case TIMER_EVENT:
        timerEvent(event);
        break;
    case SOCKET_NOTIFY:
        socketNotify(event);
        break;
    case ACCEPT_NOTIFY:
        connectionRequest(event);
        break;
    default:
        logAssertion("(ASSERTION FAILED) Link::processEvent:Got an unknown  event\n");
        break;
    }
}

void Link::perform(FString* selector, FObject* argument) {
    // Registered with the shared selector, which is found by identity.
    if (_shutdown || selector == nullptr ||
        !selector->isEqualToString(FNotificationCenter::performNotificationSelector())) {
        return;
    }
    // The cast is unchecked, so whoever sends this selector must pass an FNotification or null.
    performNotification(static_cast<FNotification*>(argument));
}

bool Link::setNext(LinkLayer* next) {
    // Held as a plain pointer, so the next stage must outlive its use here.
    _next = next;
    return true;
}

void Link::passOn(FData* message) {
    if (_next != nullptr) {
        _next->handleMessage(message);
    }
}

void Link::setLog(FLog*) {}

void Link::shutdown() {
    // The flag is private, so an override has to call this version to stop events.
    _shutdown = true;
}

void Link::reinit() {}

void Link::open() {}

void Link::flush() {}

void Link::socketNotify(FEvent*) {}

void Link::timerEvent(FEvent*) {}

void Link::connectionRequest(FEvent*) {}

void Link::performNotification(FNotification*) {}

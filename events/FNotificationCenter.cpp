/*
 * Keeps the registrations in a list and delivers each notification within the call that posts it.
 * A post looks up the records for the name in a small index built on demand from the list, narrows
 * them by sender, holds the matches and then calls each observer. Every change to the list first
 * clears the indexes, because they point at records without holding them. Posts may nest:
 * observers can post, register or remove during a delivery, since each post works through matches
 * of its own.
 */
#include "events/FNotificationCenter.h"

#include "events/FNotification.h"
#include "foundation/FList.h"
#include "foundation/FString.h"

#include <utility>

namespace {

FNotificationCenter* gDefaultCenter = nullptr;

// Names posted under that are indexed at once; more start the indexes anew.
constexpr std::size_t kIndexedNames = 8;

// Two null names are the same, but a null name and a text are not: here null is a value to
// compare, not a wildcard.
bool sameName(FString* a, FString* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->isEqualToString(b);
}

} // namespace

// One registration. Neither the observer nor the object is retained.
class FObserverRecord : public FObject {
public:
    FObserverRecord(FObject* observer, FString* selector, FString* name, FObject* object)
        : _observer(observer), _selector(FRef<FString>::retain(selector)), _name(FRef<FString>::retain(name)),
          _object(object) {}

    // The same registration as addObserver would replace.
    bool registers(FObject* observer, FString* name, FObject* object) const {
        // The object is compared exactly, so removing with a null object leaves a registration for
        // a particular sender in place.
        return _observer == observer && _object == object && sameName(_name.get(), name);
    }

    bool answersTo(FString* name) const { return _name.get() == nullptr || _name->isEqualToString(name); }

    // The wildcard works both ways: a notification without a sender also reaches observers
    // registered for one particular object.
    bool hearsFrom(FObject* sender) const {
        return sender == nullptr || _object == nullptr || _object == sender;
    }

    bool isObserver(FObject* observer) const { return _observer == observer; }
    FObject* observer() const { return _observer; }

    void deliver(FNotification* notification) const { _observer->perform(_selector.get(), notification); }

protected:
    ~FObserverRecord() override = default;

private:
    // A bare pointer: it must be unregistered before the observer is destroyed, or the next
    // matching post would retain a dead object.
    FObject* _observer;
    FRef<FString> _selector;
    FRef<FString> _name;
    FObject* _object;
};

struct FNotificationCenter::NameIndex {
    // Held, so that no other string takes its address while it is a key.
    FRef<FString> name;
    // Not held. They stay valid only because registrationsChanged() drops the index before a
    // record leaves the list.
    std::vector<FObserverRecord*> records;
};

// Keeps a record and its observer alive from collection to the end of the post, even if a handler
// unregisters or releases them.
struct FNotificationCenter::Match {
    FRef<FObserverRecord> record;
    FRef<FObject> observer;
};

FNotificationCenter::FNotificationCenter() : _records(new FList()) {}

FNotificationCenter::~FNotificationCenter() = default;

FNotificationCenter* FNotificationCenter::defaultCenter() {
    if (gDefaultCenter == nullptr) {
        gDefaultCenter = new FNotificationCenter();
    }
    return gDefaultCenter;
}

void FNotificationCenter::releaseDefaultCenter() {
    // Takes over the reference held by the global, which is cleared before the centre is released
    // at the end of the scope.
    FRef<FNotificationCenter> center(gDefaultCenter);
    gDefaultCenter = nullptr;
}

FString* FNotificationCenter::performNotificationSelector() {
    static FString* const selector = new FString("performNotification");
    return selector;
}

FString* FNotificationCenter::className() {
    return checkedClassName("FNotificationCenter");
}

void FNotificationCenter::addObserver(FObject* observer, FString* selector, FString* name, FObject* object) {
    // Removing first keeps at most one registration for a combination, so removeObserver may stop
    // at the first hit.
    removeObserver(observer, name, object);
    registrationsChanged();
    _records->addObject(FRef<FObserverRecord>(new FObserverRecord(observer, selector, name, object)).get());
}

void FNotificationCenter::removeObserver(FObject* observer, FString* name, FObject* object) {
    FListNode* position = _records->firstNode();
    while (position != nullptr) {
        FListNode* current = position;
        // Steps position on to the next node, so that removing the current one does not break the
        // walk.
        auto* record = static_cast<FObserverRecord*>(_records->nextObject(position));
        if (record->registers(observer, name, object)) {
            registrationsChanged();
            _records->removeNode(current);
            return;
        }
    }
}

void FNotificationCenter::removeObserver(FObject* observer) {
    FListNode* position = _records->firstNode();
    while (position != nullptr) {
        FListNode* current = position;
        auto* record = static_cast<FObserverRecord*>(_records->nextObject(position));
        if (record->isObserver(observer)) {
            registrationsChanged();
            _records->removeNode(current);
        }
    }
}

void FNotificationCenter::postNotification(FNotification* notification) {
    if (notification == nullptr || notification->name()->length() == 0) {
        return;
    }
    // Matches are collected first, so changes of the registrations made by the observers do
    // not change who receives this notification. Their observers are held until the post is
    // done: one observer's handler may release another that is still to be delivered to.
    FRef<FNotification> held = FRef<FNotification>::retain(notification);
    FRef<FNotificationCenter> self = FRef<FNotificationCenter>::retain(this);
    // Takes the storage out of the member: a post nested in a delivery finds it empty and cannot
    // overwrite the matches being walked here.
    std::vector<Match> matching = std::exchange(_spareMatches, {});
    FObject* sender = notification->object();
    // No observer runs in this loop, so the index behind the returned reference cannot be cleared
    // while it is read.
    for (FObserverRecord* record : recordsNamed(notification->name())) {
        if (record->hearsFrom(sender)) {
            matching.push_back(
                {FRef<FObserverRecord>::retain(record), FRef<FObject>::retain(record->observer())});
        }
    }
    for (const Match& match : matching) {
        match.record->deliver(notification);
    }
    // Lets go of records and observers but keeps the capacity for the next post.
    matching.clear();
    _spareMatches = std::move(matching);
}

const std::vector<FObserverRecord*>& FNotificationCenter::recordsNamed(FString* name) {
    // A notification's name never changes (it is copied unless it is a plain string), so the
    // string's identity stands for its text.
    for (const NameIndex& index : _nameIndexes) {
        if (index.name.get() == name) {
            return index.records;
        }
    }
    // With eight names indexed, a ninth clears them all and becomes the only entry; the others are
    // rebuilt when next posted.
    if (_nameIndexes.size() == kIndexedNames) {
        _nameIndexes.clear();
    }
    NameIndex& index = _nameIndexes.emplace_back(NameIndex{FRef<FString>::retain(name), {}});
    for (FListNode* position = _records->firstNode(); position != nullptr;) {
        auto* record = static_cast<FObserverRecord*>(_records->nextObject(position));
        if (record->answersTo(name)) {
            index.records.push_back(record);
        }
    }
    return index.records;
}

void FNotificationCenter::registrationsChanged() {
    _nameIndexes.clear();
}

void FNotificationCenter::postNotificationName(FString* name, FObject* object, FObject* userInfo) {
    FRef<FNotification> notification = FNotification::reuseOrMake(_spareNotification, name, object, userInfo);
    postNotification(notification.get());
    // Handing over the reference by move lets the notification count as held once, unless an
    // observer kept it.
    FNotification::keepAsSpare(_spareNotification, std::move(notification));
}

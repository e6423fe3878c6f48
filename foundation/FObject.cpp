/*
 * Carries out deferred release and gives the neutral answers of damaged objects. autorelease hands
 * an object to the current pool, whose addObject appends an entry to a linked queue; drain takes
 * entries from the front and performs the release each one stands for. _autoreleaseCount counts an
 * object's queued entries, and the destructor reads it to decide whether the queue must be
 * searched. Objects reach the pool through gCurrentPool, which is set when the first sentinel is
 * constructed and cleared when the last is destroyed.
 */
#include "foundation/FObject.h"

#include "foundation/FString.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace {

// Constant initialisation sets this and the count below before any constructor runs, so whichever
// unit starts first finds null and 0.
FAutoreleasePool* gCurrentPool = nullptr;
int gSentinelCount = 0;

} // namespace

FObject::FObject() : _retainCount(1), _autoreleaseCount(0), _validityMark(kValidMark) {}

FObject::~FObject() {
    // Released while still queued (one release too many): drop the entries so that the drain
    // never reaches freed memory.
    if (_autoreleaseCount > 0 && gCurrentPool != nullptr && gCurrentPool != this) {
        gCurrentPool->forgetObject(this);
    }
    // Destructors of derived classes have already run, so their bodies still saw a valid object.
    _validityMark = kDestroyedMark;
}

void FObject::reservedHook() {}

FString* FObject::className() {
    if (!isValid()) {
        invalidObjectHook();
        return FString::stringWithCString("invalid FObject");
    }
    return FString::stringWithCString("FObject");
}

FString* FObject::description() {
    auto address = reinterpret_cast<std::uintptr_t>(this);
    if (!isValid()) {
        invalidObjectHook();
        return FString::stringWithFormat("{classDescription=invalidObject;this=0x%" PRIxPTR "}", address);
    }
    return FString::stringWithFormat("{classDescription=%s;this=0x%" PRIxPTR "}", className()->cString(),
                                     address);
}

bool FObject::isEqual(FObject* other) {
    if (!isValid()) {
        invalidObjectHook();
        return false;
    }
    if (other == nullptr) {
        return false;
    }
    if (other == this) {
        return true;
    }
    // The base description holds the address, so two distinct objects of a class that keeps it are
    // unequal; overriding description makes equality go by content.
    return className()->compare(other->className()) == 0 && description()->compare(other->description()) == 0;
}

FString* FObject::checkedClassName(const char* name) {
    // The qualified call bypasses virtual dispatch; a plain className() would re-enter the
    // override that called this and recurse without end.
    return isValid() ? FString::stringWithCString(name) : FObject::className();
}

bool FObject::hasClassName(FObject* object, std::initializer_list<const char*> names) {
    if (object == nullptr) {
        return false;
    }
    FString* name = object->className();
    for (const char* candidate : names) {
        if (name->isEqualToCString(candidate)) {
            return true;
        }
    }
    return false;
}

void FObject::processEvent(FEvent*) {}

void FObject::perform(FString*, FObject*) {}

bool FObject::reservedPredicate(FObject*) {
    return false;
}

FObject* FObject::autorelease() {
    if (!isValid()) {
        invalidObjectHook();
        return this;
    }
    if (gCurrentPool != nullptr) {
        gCurrentPool->addObject(this);
    }
    return this;
}

void FObject::invalidObjectHook() {
    std::fputs("FATAL ERROR : FObject::invalidObjectHook() called\n", stderr);
}

void FObject::arpFailureHook() {
    std::fputs("FATAL ERROR : FObject::arpFailureHook() called\n", stderr);
}

struct FAutoreleasePool::Entry {
    FObject* object;
    Entry* next;
};

FAutoreleasePool::FAutoreleasePool() {
    gCurrentPool = this;
}

FAutoreleasePool::~FAutoreleasePool() {
    // Drain comes first: objects released here may still autorelease others into this pool, and
    // the entries it recycles land in the spare list freed next.
    drain();
    while (_spare != nullptr) {
        delete std::exchange(_spare, _spare->next);
    }
    gCurrentPool = nullptr;
}

// Entries are kept for reuse, up to a bound, so that a pool drained on every turn of the loop does
// not go to the heap for each object it queues.
FAutoreleasePool::Entry* FAutoreleasePool::takeEntry(FObject* object) {
    if (_spare == nullptr) {
        return new Entry{object, nullptr};
    }
    Entry* entry = std::exchange(_spare, _spare->next);
    --_spareCount;
    *entry = Entry{object, nullptr};
    return entry;
}

void FAutoreleasePool::recycleEntry(Entry* entry) {
    if (_spareCount >= kMaxSpareEntries) {
        delete entry;
        return;
    }
    entry->next = _spare;
    _spare = entry;
    ++_spareCount;
}

FString* FAutoreleasePool::className() {
    return checkedClassName("FAutoreleasePool");
}

FString* FAutoreleasePool::description() {
    if (!isValid()) {
        return FObject::description();
    }
    int pending = 0;
    for (Entry* entry = _head; entry != nullptr; entry = entry->next) {
        ++pending;
    }
    return FString::stringWithInt(pending);
}

FAutoreleasePool* FAutoreleasePool::currentPool() {
    return gCurrentPool;
}

void FAutoreleasePool::addObject(FObject* object) {
    if (object == nullptr) {
        return;
    }
    if (!object->isValid()) {
        invalidObjectHook();
        return;
    }
    std::int32_t pending = object->_autoreleaseCount + 1;
    // Each queued entry needs a reference of its own to give up. A new object has one: its first
    // autorelease makes pending 1 and passes, a second makes it 2 and is refused.
    if (object->_retainCount < pending) {
        arpFailureHook();
        return;
    }
    object->_autoreleaseCount = pending;
    Entry* entry = takeEntry(object);
    if (_tail == nullptr) {
        _head = entry;
    } else {
        _tail->next = entry;
    }
    _tail = entry;
}

void FAutoreleasePool::drain() {
    // Releases may autorelease more objects; they join this queue and go in the same drain.
    while (_head != nullptr) {
        Entry* entry = _head;
        _head = entry->next;
        if (_head == nullptr) {
            _tail = nullptr;
        }
        FObject* object = entry->object;
        // Recycled before the release, which can queue further objects and so reuse this very
        // entry; the object pointer was copied out for that reason.
        recycleEntry(entry);
        if (!object->isValid()) {
            invalidObjectHook();
            continue;
        }
        // Lowered before the release: with both counts at 1, the destructor then finds 0 and skips
        // the search for an entry that is already gone.
        --object->_autoreleaseCount;
        object->release();
    }
}

void FAutoreleasePool::forgetObject(FObject* object) {
    Entry* previous = nullptr;
    Entry* entry = _head;
    // The walk goes on after a match, since one object may be queued several times; previous
    // advances only past entries that stay.
    while (entry != nullptr) {
        Entry* next = entry->next;
        if (entry->object == object) {
            // What the drain would have reported for this entry.
            invalidObjectHook();
            (previous == nullptr ? _head : previous->next) = next;
            if (_tail == entry) {
                _tail = previous;
            }
            recycleEntry(entry);
        } else {
            previous = entry;
        }
        entry = next;
    }
}

FAutoreleasePoolSentinel::FAutoreleasePoolSentinel() {
    if (gSentinelCount++ == 0) {
        new FAutoreleasePool();
    }
}

FAutoreleasePoolSentinel::~FAutoreleasePoolSentinel() {
    if (--gSentinelCount == 0 && gCurrentPool != nullptr) {
        FAutoreleasePool* pool = gCurrentPool;
        pool->release();
        // The pool's destructor clears this too, but it does not run here if someone else still
        // holds a reference to the pool.
        gCurrentPool = nullptr;
    }
}

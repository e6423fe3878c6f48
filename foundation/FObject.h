#pragma once

#include <cstdint>
#include <initializer_list>

class FString;
class FEvent;

// Base of every framework object: a reference count with deferred release through the
// autorelease pool, a validity mark checked by every operation, a class name and a description.
// Objects live on the heap only; they end through release(), never through delete.
//
// Overrides of description and isEqual start with
//     if (!isValid()) return FObject::description();   // (or isEqual(other))
// and className overrides are `return checkedClassName("FMyClass");`, so that a damaged object is
// reported once and answers the neutral result.
class FObject {
public:
    static constexpr std::uint32_t kValidMark = 0x31415926;
    static constexpr std::uint32_t kDestroyedMark = 0xdeadbeef;

    FObject();
    FObject(const FObject&) = delete;
    FObject& operator=(const FObject&) = delete;

    // Virtual slots in this order; subclasses append theirs after reservedPredicate.
protected:
    virtual ~FObject();

public:
    virtual void reservedHook();
    virtual FString* className();
    virtual FString* description();
    virtual bool isEqual(FObject* other);
    virtual void processEvent(FEvent* event);
    virtual void perform(FString* selector, FObject* argument);
    virtual bool reservedPredicate(FObject* argument);

    // Inline: every handle, container and reference takes and gives up references all the time.
    FObject* retain() {
        if (!isValid()) {
            invalidObjectHook();
            return this;
        }
        ++_retainCount;
        return this;
    }
    void release() {
        if (!isValid()) {
            invalidObjectHook();
            return;
        }
        if (_retainCount > 0 && --_retainCount == 0) {
            delete this;
        }
    }
    FObject* autorelease();

    std::int32_t retainCount() const { return _retainCount; }
    std::int32_t autoreleaseCount() const { return _autoreleaseCount; }
    // One reference, and none waiting in an autorelease pool: whoever holds it is the only one
    // that can see it, and may fill it anew instead of making another.
    bool isHeldOnce() const { return _retainCount == 1 && _autoreleaseCount == 0; }
    bool isValid() const { return _validityMark == kValidMark; }

    static void invalidObjectHook();
    static void arpFailureHook();

protected:
    // The body of a className override: the name, or the damaged-object answer.
    FString* checkedClassName(const char* name);
    // For isEqual of value classes: object is not null and its className is one of names.
    static bool hasClassName(FObject* object, std::initializer_list<const char*> names);

    // For tests that damage a live object on purpose.
    void setValidityMark(std::uint32_t mark) { _validityMark = mark; }

private:
    friend class FAutoreleasePool;

    std::int32_t _retainCount;
    std::int32_t _autoreleaseCount;
    volatile std::uint32_t _validityMark;
};

// The process-wide queue of deferred releases. The default pool is created before any static
// initialisation of a framework user runs and destroyed after all of them are torn down.
class FAutoreleasePool : public FObject {
public:
    FAutoreleasePool();

    FString* className() override;
    FString* description() override;

    static FAutoreleasePool* currentPool();

    void addObject(FObject* object);
    void drain();

protected:
    ~FAutoreleasePool() override;

private:
    friend class FObject;
    struct Entry;

    // Drops the pending entries of an object that is being destroyed while still queued.
    void forgetObject(FObject* object);
    Entry* takeEntry(FObject* object);
    void recycleEntry(Entry* entry);

    static constexpr int kMaxSpareEntries = 256;

    Entry* _head = nullptr;
    Entry* _tail = nullptr;
    Entry* _spare = nullptr;
    int _spareCount = 0;
};

// One per compilation unit: the first one constructed creates the default pool, the last one
// destroyed releases it.
class FAutoreleasePoolSentinel {
public:
    FAutoreleasePoolSentinel();
    ~FAutoreleasePoolSentinel();
    FAutoreleasePoolSentinel(const FAutoreleasePoolSentinel&) = delete;
    FAutoreleasePoolSentinel& operator=(const FAutoreleasePoolSentinel&) = delete;
};

static FAutoreleasePoolSentinel sFAutoreleasePoolSentinel;

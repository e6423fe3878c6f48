#pragma once

#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

// An indexed, contiguous sequence of objects. The array holds one reference to every element;
// null is never stored. Elements are returned without a retain for the caller.
class FArray : public FObject {
public:
    FArray();

    FString* className() override;
    // "(" then the elements' descriptions joined by "," then ")".
    FString* description() override;

    // "(" then the elements' addresses in lower-case hex joined by "," then ")".
    virtual FString* pointerDescription();

    std::uint32_t count() const { return _count; }
    // Null when the index is past the end.
    FObject* objectAtIndex(std::uint32_t index) const;
    // The first element that is the object or isEqual to it (asked of the element); -1 when none.
    std::int32_t indexOfObject(FObject* object) const;

protected:
    ~FArray() override;

    // Element pointers in index order, pointer-sized each.
    FRef<FMutableData> _elements;
    std::uint32_t _count = 0;
};

class FMutableArray : public FArray {
public:
    FMutableArray() = default;

    FString* className() override;

    // Retains and appends the object; null is ignored.
    void addObject(FObject* object);
    void addObjectsFromArray(FArray* other);
    // Later elements move down by one; an index past the end is ignored.
    void removeObjectAtIndex(std::uint32_t index);
    // Removes only the first element indexOfObject finds.
    void removeObject(FObject* object);
    void removeAllObjects();

protected:
    ~FMutableArray() override = default;

private:
    // Room for `count` elements, growing by doubling so that appending stays linear.
    bool reserve(std::uint32_t count);
};

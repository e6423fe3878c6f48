/*
 * Stores object pointers as raw bytes in _elements, whose length stays _count * kSlot, and owns
 * one reference for each stored pointer. FArray reads the elements and releases them at its end;
 * FMutableArray changes them. Adding goes through reserve(), which may move the pointers to a
 * larger buffer. Removal takes an element out of the buffer before releasing it, since the release
 * may run code that uses the array.
 */
#include "foundation/FArray.h"

#include "foundation/FString.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint32_t kSlot = sizeof(FObject*);

// Copied out with memcpy because the storage is plain bytes. The index is not checked here:
// callers keep it below the count.
FObject* elementAt(const FData* storage, std::uint32_t index) {
    FObject* element = nullptr;
    std::memcpy(&element, storage->bytes() + std::size_t(index) * kSlot, kSlot);
    return element;
}

void releaseElements(const FData* storage, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        elementAt(storage, i)->release();
    }
}

} // namespace

FArray::FArray() : _elements(new FMutableData()) {}

FArray::~FArray() {
    releaseElements(_elements.get(), _count);
}

FString* FArray::className() {
    return checkedClassName("FArray");
}

FString* FArray::description() {
    if (!isValid()) {
        return FObject::description();
    }
    FRef<FMutableString> text(new FMutableString("("));
    for (std::uint32_t i = 0; i < _count; ++i) {
        text->appendCString(i == 0 ? "" : ",");
        text->appendString(objectAtIndex(i)->description());
    }
    text->appendCString(")");
    return text.autorelease();
}

FString* FArray::pointerDescription() {
    FRef<FMutableString> text(new FMutableString("("));
    for (std::uint32_t i = 0; i < _count; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(objectAtIndex(i));
        text->appendString(FString::stringWithFormat(i == 0 ? "%" PRIxPTR : ",%" PRIxPTR, address));
    }
    text->appendCString(")");
    return text.autorelease();
}

FObject* FArray::objectAtIndex(std::uint32_t index) const {
    return index < _count ? elementAt(_elements.get(), index) : nullptr;
}

std::int32_t FArray::indexOfObject(FObject* object) const {
    if (object == nullptr) {
        return -1;
    }
    for (std::uint32_t i = 0; i < _count; ++i) {
        FObject* element = objectAtIndex(i);
        // Identity comes first: it spares the isEqual call and finds the object whatever its
        // isEqual answers.
        if (element == object || element->isEqual(object)) {
            return std::int32_t(i);
        }
    }
    return -1;
}

FString* FMutableArray::className() {
    return checkedClassName("FMutableArray");
}

// False when the slots would need more bytes than 32 bits can count; the array is then unchanged.
// With 8-byte pointers and a full 64-byte buffer, a ninth element needs 72 bytes and gets 128.
bool FMutableArray::reserve(std::uint32_t count) {
    std::uint64_t needed = std::uint64_t(count) * kSlot;
    if (needed > UINT32_MAX) {
        return false;
    }
    if (needed <= _elements->capacity()) {
        return true;
    }
    std::uint64_t doubled = std::max<std::uint64_t>(needed, std::uint64_t(_elements->capacity()) * 2);
    // setCapacity drops what a buffer holds, so the pointers are copied into a new one. Their
    // references move along with them: nothing is retained or released.
    FRef<FMutableData> grown(new FMutableData());
    // Doubling is capped at the largest whole number of slots whose size fits 32 bits.
    grown->setCapacity(std::uint32_t(std::min<std::uint64_t>(doubled, UINT32_MAX / kSlot * kSlot)));
    grown->appendData(_elements.get());
    _elements = std::move(grown);
    return true;
}

void FMutableArray::addObject(FObject* object) {
    if (object == nullptr || !reserve(_count + 1)) {
        return;
    }
    _elements->appendBytes(&object, kSlot);
    object->retain();
    ++_count;
}

void FMutableArray::addObjectsFromArray(FArray* other) {
    if (other == nullptr) {
        return;
    }
    // Counted first, so that adding an array to itself doubles it once.
    std::uint32_t count = other->count();
    for (std::uint32_t i = 0; i < count; ++i) {
        addObject(other->objectAtIndex(i));
    }
}

void FMutableArray::removeObjectAtIndex(std::uint32_t index) {
    FObject* removed = objectAtIndex(index);
    if (removed == nullptr) {
        return;
    }
    std::uint8_t* slots = _elements->mutableBytes();
    // Closes the gap: with 4 elements, removing index 1 moves the 2 behind it, and removing index
    // 3 moves none.
    std::memmove(slots + std::size_t(index) * kSlot, slots + std::size_t(index + 1) * kSlot,
                 std::size_t(_count - index - 1) * kSlot);
    --_count;
    _elements->setLength(_count * kSlot);
    // Released last: its destructor may reach this array again.
    removed->release();
}

void FMutableArray::removeObject(FObject* object) {
    std::int32_t index = indexOfObject(object);
    if (index >= 0) {
        removeObjectAtIndex(std::uint32_t(index));
    }
}

void FMutableArray::removeAllObjects() {
    // Emptied before anything is released, so that a destructor reaching this array finds no
    // element that is already on its way out.
    FRef<FMutableData> old = std::exchange(_elements, FRef<FMutableData>(new FMutableData()));
    std::uint32_t count = std::exchange(_count, 0);
    releaseElements(old.get(), count);
}

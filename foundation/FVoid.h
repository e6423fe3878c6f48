#pragma once

#include "foundation/FObject.h"

#include <cstdint>

// Wraps one raw pointer-sized value (a pointer or a number) that it does not own.
class FVoid : public FObject {
public:
    explicit FVoid(std::uintptr_t value) : _value(value) {}

    static FVoid* voidWithValue(std::uintptr_t value);
    static FVoid* voidWithPointer(const void* pointer) {
        return voidWithValue(reinterpret_cast<std::uintptr_t>(pointer));
    }

    FString* className() override;
    // The value in lower-case hex without prefix or leading zeros.
    FString* description() override;
    // Another object of the same class holding the same value.
    bool isEqual(FObject* other) override;

    std::uintptr_t value() const { return _value; }
    void* pointer() const { return reinterpret_cast<void*>(_value); }

protected:
    ~FVoid() override = default;

private:
    std::uintptr_t _value;
};

#pragma once

#include "foundation/FObject.h"

#include <cstdint>

// An integer with its float and double copies, all set from one value.
class FNumber : public FObject {
public:
    explicit FNumber(std::int32_t value);

    static FNumber* numberWithInt(std::int32_t value);

    FString* className() override;
    // The decimal text of intValue.
    FString* description() override;
    // Another FNumber holding the same three values.
    bool isEqual(FObject* other) override;

    std::int32_t intValue() const { return _intValue; }
    float floatValue() const { return _floatValue; }
    double doubleValue() const { return _doubleValue; }

protected:
    ~FNumber() override = default;

private:
    std::int32_t _intValue;
    float _floatValue;
    double _doubleValue;
};

#pragma once

#include "foundation/FObject.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <string>

// Drains the pool after every test so that each one starts with an empty queue.
class PoolDrainingTest : public ::testing::Test {
protected:
    void TearDown() override { FAutoreleasePool::currentPool()->drain(); }
};

// The bytes of a string, NULs included.
inline std::string textOf(FString* string) {
    return std::string(string->bytes(), string->length());
}

// An autoreleased string of exactly these bytes.
inline FString* stringOf(const std::string& text) {
    return FString::stringWithBytes(text.data(), std::uint32_t(text.size()));
}

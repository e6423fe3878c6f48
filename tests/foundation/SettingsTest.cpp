#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

namespace {

FString* text(const char* characters) {
    return FString::stringWithCString(characters);
}

// An FIntSetting reads gSettings once and then keeps the value: these check that it still follows
// every change an operator can make (a reload sets values, a new configuration replaces them).
class IntSettingTest : public ::testing::Test {
protected:
    void SetUp() override { gSettings = settings.get(); }
    void TearDown() override {
        gSettings = saved;
        FAutoreleasePool::currentPool()->drain();
    }

    FMutableDictionary* const saved = gSettings;
    FRef<FMutableDictionary> settings{new FMutableDictionary()};
    FIntSetting capacity{"writeBufferCapacity", 25000};
};

TEST_F(IntSettingTest, NumbersAndTextsAreTakenAndAMissingKeyGivesTheFallback) {
    struct Case {
        FObject* value;
        int expected;
    };
    for (const Case& c : {Case{nullptr, 25000}, Case{FNumber::numberWithInt(512), 512},
                          Case{text("4096"), 4096}, Case{text("12 kB"), 12}, Case{text("lots"), 0}}) {
        FRef<FMutableDictionary> fresh(new FMutableDictionary());
        fresh->setObjectForKey(c.value, text("writeBufferCapacity"));
        gSettings = fresh.get();
        EXPECT_EQ(capacity.value(), c.expected);
    }
    gSettings = nullptr;
    EXPECT_EQ(capacity.value(), 25000);
}

TEST_F(IntSettingTest, AChangedValueIsReadAgain) {
    settings->setObjectForKey(FNumber::numberWithInt(100), text("writeBufferCapacity"));
    EXPECT_EQ(capacity.value(), 100);
    settings->setObjectForKey(FNumber::numberWithInt(200), text("writeBufferCapacity"));
    EXPECT_EQ(capacity.value(), 200);
    // A change of another key reads the settings again and finds the same value.
    settings->setObjectForKey(FNumber::numberWithInt(4), text("debugLevel"));
    EXPECT_EQ(capacity.value(), 200);
}

TEST_F(IntSettingTest, SettingsMadeAnewAreReadEvenAtTheAddressOfTheOldOnes) {
    settings->setObjectForKey(FNumber::numberWithInt(100), text("writeBufferCapacity"));
    EXPECT_EQ(capacity.value(), 100);
    // The old settings go and new ones are made; the allocator may well hand out the same
    // address, and their first change is the same one.
    settings.reset();
    gSettings = nullptr;
    settings = FRef<FMutableDictionary>(new FMutableDictionary());
    settings->setObjectForKey(FNumber::numberWithInt(300), text("writeBufferCapacity"));
    gSettings = settings.get();
    EXPECT_EQ(capacity.value(), 300);
}

} // namespace

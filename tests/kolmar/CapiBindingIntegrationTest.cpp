// Binding a real CAPI library: every entry but the release must be there.

#include "kolmar/CapiBinding.h"

#include <gtest/gtest.h>

namespace {

// A library with every entry: capisim's libcapi20.so.3 on Linux, Wine's own capi2032.dll (the
// system's) as Windows code.
#ifdef _WIN32
const char* const kCompleteLibrary = kSystemCapiLibrary;
#else
const char* const kCompleteLibrary = CAPISIM_LIBRARY;
#endif

TEST(CapiBinding, NeedsTheLibraryAndEveryEntryButRelease) {
    EXPECT_EQ(nullptr, BindCapi("/nonexistent/libcapi20.so.3"));
    EXPECT_EQ(nullptr, BindCapi(TESTCAPI_WITHOUT_SERIAL));
    EXPECT_NE(nullptr, BindCapi(TESTCAPI_WITHOUT_RELEASE));
    EXPECT_NE(nullptr, BindCapi(kCompleteLibrary));
}

} // namespace

// Binding a real CAPI library: every entry but the release must be there, and a refusal says why.

#include "kolmar/CapiBinding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A library with every entry: capisim's libcapi20.so.3 on Linux, Wine's own capi2032.dll (the
// system's) as Windows code. The serial number's entry under this flavour's name.
#ifdef _WIN32
const char* const kCompleteLibrary = kSystemCapiLibrary;
const char* const kSerialNumberEntry = "CAPI_GET_SERIAL_NUMBER";
#else
const char* const kCompleteLibrary = CAPISIM_LIBRARY;
const char* const kSerialNumberEntry = "capi20_get_serial_number";
#endif

TEST(CapiBinding, NeedsTheLibraryAndEveryEntryButRelease) {
    EXPECT_EQ(nullptr, BindCapi("/nonexistent/libcapi20.so.3"));
    EXPECT_EQ(nullptr, BindCapi(TESTCAPI_WITHOUT_SERIAL));
    EXPECT_NE(nullptr, BindCapi(TESTCAPI_WITHOUT_RELEASE));
    EXPECT_NE(nullptr, BindCapi(kCompleteLibrary));
}

TEST(CapiBinding, RefusalNamesTheLibraryAndTheMissingEntry) {
    std::string failure;
    EXPECT_EQ(nullptr, BindCapi(TESTCAPI_WITHOUT_SERIAL, &failure));
    EXPECT_EQ(failure,
              std::string(TESTCAPI_WITHOUT_SERIAL) + ": the entry " + kSerialNumberEntry + " is missing");

    failure.clear();
    EXPECT_EQ(nullptr, BindCapi("/nonexistent/libcapi20.so.3", &failure));
    EXPECT_EQ(failure.rfind("/nonexistent/libcapi20.so.3: ", 0), 0u) << failure;
    EXPECT_GT(failure.size(), std::string("/nonexistent/libcapi20.so.3: ").size())
        << "with the loader's reason";

    failure = "untouched";
    EXPECT_NE(nullptr, BindCapi(TESTCAPI_WITHOUT_RELEASE, &failure));
    EXPECT_EQ(failure, "untouched");
}

} // namespace

/*
 * Checks parseLineEntry and commandLineItems against tables of input texts and expected parts. The
 * trace names the input of a failing row, and the remaining rows still run.
 */
#include "agentor/LineEntry.h"

#include <gtest/gtest.h>

namespace {

TEST(LineEntry, NameAndTypeAreTheSecondAndThirdFieldsUrlDecoded) {
    struct Case {
        const char* text;
        const char* name;
        const char* type;
    };
    // An escape needs two hex digits, in either case: "%3a%3A" becomes "::", while "%zz" and a
    // cut-off "%2" stay as written.
    const Case cases[] = {
        {"x:Agent%201:agent", "Agent 1", "agent"},
        {"x:Agent%201:Agent", "Agent 1", "Agent"},
        {"x:name:agent:ignored:too", "name", "agent"},
        {"x:%3a%3A:%61gent", "::", "agent"},
        {"x:100%:a%2", "100%", "a%2"},
        {"x:%zz%4:%4g", "%zz%4", "%4g"},
        {"x:only", "only", ""},
        {"nothing", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LineEntry entry = parseLineEntry(c.text);
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.type, c.type);
    }
}

TEST(LineEntry, CommandLineItemsEndAtAnEmptyItemABlankOrTheFifth) {
    using Items = std::vector<std::string>;
    struct Case {
        const char* text;
        Items items;
    };
    // An item with a blank is kept whole but is the last one: "/x y,/i" gives only "/x y".
    const Case cases[] = {
        {"", {}},
        {"/hidden", {"/hidden"}},
        {"/hidden,/i", {"/hidden", "/i"}},
        {"/hidden /i", {"/hidden /i"}},
        {"/x y,/i", {"/x y"}},
        {"/i,,/u", {"/i"}},
        {"/hidden,", {"/hidden"}},
        {"a,b,c,d,e,/i", {"a", "b", "c", "d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commandLineItems(c.text), c.items);
    }
}

} // namespace

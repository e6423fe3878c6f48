#include "agentor/LogText.h"

#include <gtest/gtest.h>

namespace {

// A trace line of size bytes, "\n" included.
std::string lineOf(size_t size) {
    return std::string(size - 1, 'x') + "\n";
}

TEST(LogText, LinesAreAppendedWithWindowsBreaks) {
    LogText log;
    EXPECT_TRUE(log.add("one\n"));
    EXPECT_TRUE(log.add("two\n"));
    EXPECT_EQ(log.text(), "one\r\ntwo\r\n");
}

TEST(LogText, TheLineThatWouldReachTheLimitStartsANewText) {
    for (size_t over : {0u, 1u}) {
        SCOPED_TRACE(over);
        LogText log;
        log.add("one\n");
        const size_t before = log.text().size();
        // Text, line and 2 more bytes come to the limit less one, or to the limit.
        const std::string line = lineOf(LogText::capacity - before - 2 - 1 + over);
        EXPECT_EQ(log.add(line), !over);
        if (over) {
            EXPECT_EQ(log.text(), line);
        } else {
            EXPECT_EQ(log.text().size(), before + line.size() + 1);
            EXPECT_EQ(log.text().substr(0, before), "one\r\n");
        }
    }
}

} // namespace

// The floors of the tree: every folder includes only from the floors below it, and only platform/
// (and the Windows programs, which are Win32 through and through) includes the operating system's
// headers. A wrong include fails here, not in a reviewer's reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The framework's and the relays' floors, lowest first: each may include only from itself and the
// floors before it. The programs stand on the top floor side by side and include nothing of each
// other.
const std::vector<std::string> kFloors = {"platform", "foundation", "events", "io",
                                          "app",      "modules",    "relay"};
const std::vector<std::string> kPrograms = {"dravel", "kolmar"};
// Windows programs of their own: Win32 directly, nothing of the framework or the relays.
const std::vector<std::string> kWin32Programs = {"agentor", "ostrasetup"};
// Stand-ins, tests and tools: they may use anything, and nothing shipped may use them.
const std::vector<std::string> kOutside = {"sim", "tests", "bench", "fuzz"};

// What a folder's angle-bracket includes may name.
enum class SystemHeaders { standardOnly, any };

struct FolderRule {
    std::string folder;
    std::vector<std::string> notFrom; // include prefixes ("app/") the folder may not use
    SystemHeaders system;
};

std::vector<std::string> prefixesOf(const std::vector<std::string>& folders) {
    std::vector<std::string> prefixes;
    for (const std::string& folder : folders) {
        prefixes.push_back(folder + "/");
    }
    return prefixes;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The table: one row per shipped folder.
std::vector<FolderRule> folderRules() {
    std::vector<FolderRule> rules;
    std::vector<std::string> shippedAbove = prefixesOf(kPrograms);
    append(shippedAbove, prefixesOf(kWin32Programs));
    append(shippedAbove, prefixesOf(kOutside));
    for (std::size_t floor = 0; floor < kFloors.size(); ++floor) {
        std::vector<std::string> above(kFloors.begin() + std::ptrdiff_t(floor) + 1, kFloors.end());
        std::vector<std::string> notFrom = prefixesOf(above);
        append(notFrom, shippedAbove);
        if (kFloors[floor] != "platform") {
            // The platform's two halves are its own: above it, only the shared headers.
            append(notFrom, {"platform/posix/", "platform/win32/"});
        }
        rules.push_back({kFloors[floor], notFrom,
                         kFloors[floor] == "platform" ? SystemHeaders::any : SystemHeaders::standardOnly});
    }
    for (const std::string& program : kPrograms) {
        std::vector<std::string> notFrom = {"platform/posix/", "platform/win32/"};
        for (const std::string& other : kPrograms) {
            if (other != program) {
                notFrom.push_back(other + "/");
            }
        }
        append(notFrom, prefixesOf(kWin32Programs));
        append(notFrom, prefixesOf(kOutside));
        rules.push_back({program, notFrom, SystemHeaders::standardOnly});
    }
    for (const std::string& program : kWin32Programs) {
        std::vector<std::string> notFrom = prefixesOf(kFloors);
        append(notFrom, prefixesOf(kPrograms));
        append(notFrom, prefixesOf(kOutside));
        rules.push_back({program, notFrom, SystemHeaders::any});
    }
    return rules;
}

// Includes that go against the table on purpose, each with its reason.
struct Exception {
    const char* file;
    const char* include;
    const char* why;
};

const Exception kExceptions[] = {
    {"app/FProgramEntry.cpp", "modules/FLoadModuleHandler.h",
     "the program entry tells the frame how to make the module handler (docs/architecture.md)"},
};

// The C library's own headers, which the language's library offers too.
const std::set<std::string> kStandardCHeaders = {
    "assert.h", "ctype.h",  "errno.h",  "float.h",  "inttypes.h", "limits.h", "locale.h",
    "math.h",   "setjmp.h", "signal.h", "stdarg.h", "stdbool.h",  "stddef.h", "stdint.h",
    "stdio.h",  "stdlib.h", "string.h", "time.h",   "uchar.h",    "wchar.h",  "wctype.h"};

// A header of the language's library: <vector>, <cstdint>, or one of the C library's.
bool isStandardHeader(const std::string& name) {
    return name.find_first_of("./") == std::string::npos || kStandardCHeaders.count(name) != 0;
}

struct Include {
    std::string name;
    bool angle;
    int line;
};

std::vector<Include> includesOf(const fs::path& file) {
    static const std::regex directive(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Include> found;
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        std::smatch match;
        if (std::regex_search(text, match, directive)) {
            found.push_back({match[2], match[1] == "<", line});
        }
    }
    return found;
}

bool isException(const std::string& file, const std::string& include) {
    return std::any_of(std::begin(kExceptions), std::end(kExceptions), [&](const Exception& exception) {
        return file == exception.file && include == exception.include;
    });
}

// Why the include breaks the rule, or empty when it does not.
std::string breach(const FolderRule& rule, const Include& include) {
    if (include.angle) {
        if (rule.system == SystemHeaders::standardOnly && !isStandardHeader(include.name)) {
            return "an operating-system header, which only platform/ includes";
        }
        return "";
    }
    if (include.name.find("..") != std::string::npos) {
        return "a path that climbs out of its folder, past the floors";
    }
    for (const std::string& prefix : rule.notFrom) {
        if (include.name.compare(0, prefix.size(), prefix) == 0) {
            return "from " + prefix + ", which " + rule.folder + "/ may not use";
        }
    }
    return "";
}

bool isSource(const fs::path& file) {
    static const std::set<std::string> kinds = {".h", ".hpp", ".c", ".cpp", ".rc"};
    return kinds.count(file.extension().string()) != 0;
}

// Every include under root that breaks the table, as "file:line: <include> is ...", in file order.
std::vector<std::string> floorBreaches(const fs::path& root) {
    std::vector<std::string> breaches;
    for (const FolderRule& rule : folderRules()) {
        fs::path folder = root / rule.folder;
        if (!fs::is_directory(folder)) {
            continue; // a floor that does not exist yet (relay/) is held by the table already
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && isSource(entry.path())) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::string relative = fs::relative(file, root).generic_string();
            for (const Include& include : includesOf(file)) {
                std::string why = breach(rule, include);
                if (!why.empty() && !isException(relative, include.name)) {
                    breaches.push_back(relative + ":" + std::to_string(include.line) + ": " + include.name +
                                       " is " + why);
                }
            }
        }
    }
    return breaches;
}

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const std::string& line : lines) {
        out << line << "\n";
    }
    return out.str();
}

TEST(FloorsTest, EveryIncludeOfTheTreeKeepsToItsFloor) {
    std::vector<std::string> breaches = floorBreaches(TELELINK_SOURCE_DIR);
    EXPECT_TRUE(breaches.empty()) << joined(breaches);
}

TEST(FloorsTest, TheNamedExceptionsStillExist) {
    // An exception whose include went away would hide the next one like it.
    for (const Exception& exception : kExceptions) {
        std::vector<Include> includes = includesOf(fs::path(TELELINK_SOURCE_DIR) / exception.file);
        bool present = std::any_of(includes.begin(), includes.end(),
                                   [&](const Include& include) { return include.name == exception.include; });
        EXPECT_TRUE(present) << exception.file << " no longer includes " << exception.include
                             << "; drop the exception";
    }
}

// A small tree with one include of each kind, written where the test runs.
class FloorsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        _root = fs::temp_directory_path() / ("floors-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_root);
    }
    void TearDown() override { fs::remove_all(_root); }

    void write(const std::string& file, const std::string& text) {
        fs::path path = _root / file;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path _root;
};

struct IncludeCase {
    const char* file;
    const char* line;
    bool breaks;
};

TEST_F(FloorsFixture, EachKindOfWrongIncludeIsFoundAndNothingElse) {
    const IncludeCase cases[] = {
        // A floor reaching up, by one floor and by many.
        {"events/Up.h", "#include \"io/FileHandle.h\"", true},
        {"foundation/Up.cpp", "#  include \"modules/FLoadModule.h\"", true},
        {"relay/Up.h", "#include \"dravel/Link.h\"", true},
        // The named exception, and the same include anywhere else in app/.
        {"app/FProgramEntry.cpp", "#include \"modules/FLoadModuleHandler.h\"", false},
        {"app/Other.cpp", "#include \"modules/FLoadModuleHandler.h\"", true},
        // Down is fine, and so is the platform's shared header; its halves are not.
        {"kolmar/Down.cpp", "#include \"relay/Shared.h\"", false},
        {"io/Down.cpp", "#include \"platform/Socket.h\"", false},
        {"io/Half.cpp", "#include \"platform/posix/SerialSpeed.h\"", true},
        // The two relays do not know each other; nothing shipped uses the test tree.
        {"kolmar/Side.cpp", "#include \"dravel/V24Link.h\"", true},
        {"dravel/Test.cpp", "#include \"tests/kolmar/FakeCapiBinding.h\"", true},
        // Operating-system headers: platform/ and the Windows programs only.
        {"io/Os.cpp", "#include <unistd.h>", true},
        {"dravel/trace/Os.cpp", "#include <sys/socket.h>", true},
        {"kolmar/Os.cpp", "#include <windows.h>", true},
        {"platform/posix/Os.cpp", "#include <poll.h>", false},
        {"agentor/Os.cpp", "#include <windows.h>", false},
        {"modules/C.h", "#include <stdint.h>", false},
        {"foundation/Std.cpp", "#include <vector>", false},
        // The Windows programs stay off the framework.
        {"ostrasetup/Frame.cpp", "#include \"foundation/FObject.h\"", true},
        // A path past the floors, and what the table does not govern.
        {"events/Climb.cpp", "#include \"../app/FApplication.h\"", true},
        {"tests/Anything.cpp", "#include \"kolmar/Controller.h\"\n#include <unistd.h>", false},
        {"io/Comment.cpp", "// #include \"app/FApplication.h\" is only text here", false},
    };
    std::vector<std::string> expected;
    for (const IncludeCase& one : cases) {
        write(one.file, std::string("// first line\n") + one.line + "\n");
        if (one.breaks) {
            expected.push_back(std::string(one.file) + ":2:");
        }
    }
    std::vector<std::string> found;
    for (const std::string& breach : floorBreaches(_root)) {
        found.push_back(breach.substr(0, breach.find(": ") + 1));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << joined(floorBreaches(_root));
}

TEST_F(FloorsFixture, ABreachSaysWhichRuleItBreaks) {
    write("events/Up.h", "#include \"app/FApplication.h\"\n#include <poll.h>\n");
    std::vector<std::string> expected = {
        "events/Up.h:1: app/FApplication.h is from app/, which events/ may not use",
        "events/Up.h:2: poll.h is an operating-system header, which only platform/ includes"};
    EXPECT_EQ(floorBreaches(_root), expected);
}

} // namespace

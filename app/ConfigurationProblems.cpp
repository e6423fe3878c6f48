#include "app/ConfigurationProblems.h"

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A line as the format for a log call: its '%' doubled.
std::string asFormat(const std::string& line) {
    // "50% used" becomes "50%% used", which the formatting in the log call turns back into the
    // original line.
    std::string format;
    for (char character : line) {
        format += character;
        if (character == '%') {
            format += '%';
        }
    }
    return format;
}

// The log's coded-line handling looks at the format, so the written line is the format itself.
bool logFormatted(FSysLog* log, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    bool result = log->logWithArguments(true, format, arguments);
    va_end(arguments);
    return result;
}

} // namespace

void ConfigurationProblems::warning(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    add(false, format, arguments);
    va_end(arguments);
}

void ConfigurationProblems::refusal(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    add(true, format, arguments);
    va_end(arguments);
}

void ConfigurationProblems::add(bool refused, const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    // The values come from a file: the line break the format ends with is the only one kept.
    std::string text(line);
    bool ended = !text.empty() && text.back() == '\n';
    if (ended) {
        text.pop_back();
    }
    _lines.push_back(printableText(text) + (ended ? "\n" : ""));
    if (refused) {
        ++_refusals;
    }
}

void ConfigurationProblems::writeTo(FSysLog* log) {
    // _written stays behind after the loop, so a later call starts with the lines added since.
    // Without a log the lines still count as written.
    for (; _written < _lines.size(); ++_written) {
        if (log != nullptr) {
            logFormatted(log, asFormat(_lines[_written]).c_str());
        }
    }
}

// The mark has to go back to 0 together with the lines; otherwise the first new lines would count
// as written already.
void ConfigurationProblems::clear() {
    _lines.clear();
    _written = 0;
    _refusals = 0;
}

std::string printableText(const std::string& text, bool keepLineBreaks) {
    static const char kDigits[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(keepLineBreaks && (c == '\n' || c == '\r'))) || byte > 0x7e) {
            printable += "\\x";
            printable += kDigits[byte >> 4];
            printable += kDigits[byte & 0xf];
        } else {
            printable += c;
        }
    }
    return printable;
}

namespace {

char folded(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Letters to change, add or remove to turn one text into the other, ignoring case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t change = diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
            row[j] = std::min({change, above + 1, row[j - 1] + 1});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Keys are short; a longer text is no typing error of one, and its cost stays bounded.
constexpr std::size_t kLongestKey = 64;

} // namespace

std::string nearestKey(const char* key, std::span<const char* const> known) {
    std::string_view typed(key);
    if (typed.size() > kLongestKey) {
        return "";
    }
    std::size_t allowed = typed.size() >= 6 ? 2 : 1;
    std::string best;
    std::size_t bestDistance = allowed + 1;
    for (const char* candidate : known) {
        std::size_t distance = editDistance(typed, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

void refuseGuardingLines(FConfig* config, std::span<const char* const> guardingKeys,
                         ConfigurationProblems& problems) {
    if (config == nullptr) {
        return;
    }
    for (const FConfig::LineProblem& line : config->lineProblems()) {
        if (line.key.empty() || !FConfig::isKeyAmong(line.key, guardingKeys)) {
            continue;
        }
        problems.refusal("(ERR0093)Line %d of %s: the value of %s cannot be read whole: %s; a key that "
                         "guards access must be read whole, so the program does not start on this file\n",
                         line.line, config->fileName()->cString(), line.key.c_str(),
                         FConfig::lineResultText(line.code));
    }
}

// Checks the characters first, because strtol alone would take leading blanks and ignore trailing
// text: " 5", "12a" and "-" fail, "+5" gives 5. On failure *value is left untouched.
bool parseWholeNumber(const char* text, int* value) {
    const char* digits = text;
    if (*digits == '+' || *digits == '-') {
        ++digits;
    }
    if (*digits == '\0') {
        return false;
    }
    for (const char* at = digits; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
    }
    // strtol sets errno on overflow but does not reset it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    long parsed = std::strtol(text, nullptr, 10);
    // Where long is wider than int, 3000000000 parses without ERANGE and is caught by the INT_MAX
    // comparison.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

const char* settingText(const char* key) {
    FString* value = textSetting(key);
    return value != nullptr ? value->cString() : "none";
}

// True also when the key is absent, so a caller that needs the key to be there has to test for it
// separately. With kPortRule, "70000" is reported as out of range and "80a" as not a whole number.
bool readNumberSetting(ConfigurationProblems& problems, const char* key, const NumberRule& rule,
                       Fallback fallback) {
    FString* text = gConfig != nullptr ? gConfig->valueForKey(key) : nullptr;
    if (text == nullptr) {
        return true;
    }
    int value = 0;
    bool isNumber = parseWholeNumber(text->cString(), &value);
    if (isNumber && rule.accepts(value)) {
        gSettings->setObjectForKey(FNumber::numberWithInt(value), FString::stringWithCString(key));
        return true;
    }
    const char* what = isNumber ? "is out of range" : "is not a whole number";
    if (fallback == Fallback::none) {
        problems.refusal("(ERR0090)Invalid value for key %s: \"%s\" %s (the key takes %s); the program "
                         "cannot start without a valid one\n",
                         key, text->cString(), what, rule.accepted);
    } else {
        problems.warning("(WRN0090)Invalid value for key %s: \"%s\" %s (the key takes %s); using %s\n", key,
                         text->cString(), what, rule.accepted, settingText(key));
    }
    return false;
}

// The words must be given in lower case, since the value is lowered before the comparison. The
// lowered form is what gets stored: "ISO8601" ends up as "iso8601", while a warning quotes the
// text as the file has it.
bool readWordSetting(ConfigurationProblems& problems, const char* key, const char* const* words,
                     std::size_t count, const char* accepted) {
    FString* text = gConfig != nullptr ? gConfig->valueForKey(key) : nullptr;
    if (text == nullptr) {
        return true;
    }
    FString* word = text->lowercaseString();
    for (std::size_t i = 0; i < count; ++i) {
        if (word->isEqualToCString(words[i])) {
            gSettings->setObjectForKey(word, FString::stringWithCString(key));
            return true;
        }
    }
    problems.warning("(WRN0090)Invalid value for key %s: \"%s\" is not a value it takes (the key takes %s); "
                     "using %s\n",
                     key, text->cString(), accepted, settingText(key));
    return false;
}

const NumberRule kPortRule{[](int value) { return value >= 1 && value <= 65535; }, "1 to 65535"};

/*
 * Collects what is wrong with a configuration and reads checked values into the settings. The
 * readers take a key from gConfig, store an accepted value in gSettings, and otherwise add a
 * warning or a refusal to the problem list. The list keeps formatted lines, a count of refusals
 * that decides whether the program can start, and a mark up to which lines were logged, so writing
 * twice does not repeat a line.
 */
#include "app/ConfigurationProblems.h"

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "foundation/FLog.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Both kinds share one list, so the lines keep the order in which they were found. A line longer
// than 1023 characters is cut to fit the buffer.
void ConfigurationProblems::add(bool refused, const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    _lines.emplace_back(line);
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

// The result is not null, so it can go straight into a "%s".
const char* settingText(const char* key) {
    FObject* value = gSettings != nullptr ? gSettings->objectForCStringKey(key) : nullptr;
    return value != nullptr ? value->description()->cString() : "none";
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

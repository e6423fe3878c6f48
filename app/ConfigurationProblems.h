#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

class FConfig;
class FSysLog;
class FString;

// What is wrong with a configuration, one coded line each: the keys' checks report into one list,
// at start, at a reload and for "-t". A warning leaves the program running on a value it can use;
// a refusal means it cannot start on this configuration.
class ConfigurationProblems {
public:
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void refusal(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool startable() const { return _refusals == 0; }
    std::size_t count() const { return _lines.size(); }
    const std::vector<std::string>& lines() const { return _lines; }

    // Writes the lines not written yet to the log (a coded line also reaches standard error).
    void writeTo(FSysLog* log);
    // Forgets every line and refusal.
    void clear();

private:
    void add(bool refused, const char* format, va_list arguments) __attribute__((format(printf, 3, 0)));

    std::vector<std::string> _lines;
    std::size_t _written = 0;
    std::size_t _refusals = 0;
};

// The readers of a key's value: each takes the key from gConfig when the file has it, checks it
// and stores it in gSettings; a value it cannot take leaves the setting as it is (the default set
// before) and is reported. A key without a safe default is refused instead.

// What a number key takes, said in the lines about it ("1 to 65535").
struct NumberRule {
    bool (*accepts)(int value);
    const char* accepted;
};

enum class Fallback { keepSetting, none };

// A whole decimal number with an optional sign and nothing else around it, within int.
bool parseWholeNumber(const char* text, int* value);

// False when the file has the key with a value the rule does not take.
bool readNumberSetting(ConfigurationProblems& problems, const char* key, const NumberRule& rule,
                       Fallback fallback = Fallback::keepSetting);
// A text key that takes one of the words (compared after lowering the value's case).
bool readWordSetting(ConfigurationProblems& problems, const char* key, const char* const* words,
                     std::size_t count, const char* accepted);
// The setting's current value as text, "none" when there is none; for "using ..." in a line.
const char* settingText(const char* key);

// The known key a mistyped one most likely meant (compared ignoring case, at most a few letters
// apart); empty when none is that near.
std::string nearestKey(const char* key, std::span<const char* const> known);

// Every line of config that could not be read whole and holds one of the guarding keys is a
// refusal (ERR0093): the program does not start on part of such a value, nor without it.
void refuseGuardingLines(FConfig* config, std::span<const char* const> guardingKeys,
                         ConfigurationProblems& problems);

// Bytes of outside text that could upset a log or a terminal (control characters, bytes above
// 0x7e) written as "\xNN"; for values from a file in log lines. A list of lines may keep its line
// breaks (CR, LF).
std::string printableText(const std::string& text, bool keepLineBreaks = false);

// Rules shared by the link programs.
extern const NumberRule kPortRule;

#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ConfigurationProblems;
class FArray;
class FMutableArray;
class FMutableDictionary;
class FNumber;
class FString;

// The configuration file: key/value lines kept as entries in file order, looked up by key
// ignoring case (the first match counts), changeable at run time without touching the file.
// Every load is announced with the notification "Configuration".
class FConfig : public FObject {
public:
    // Results of parseLine.
    enum LineResult {
        LINE_OK = 0,
        LINE_NO_VALUE_AFTER_KEY = 1,
        LINE_NO_VALUE = 2,
        LINE_UNTERMINATED_QUOTE = 3,
        // The entry is kept with the value as read; the rest of the line is not part of it.
        LINE_TEXT_AFTER_VALUE = 4
    };

    // A line that was rejected, or whose value was not all of its text.
    struct LineProblem {
        int line;
        int code;
        // The line's key; empty when the line was rejected before its key was read.
        std::string key;
    };

    // The largest file loadFile reads.
    static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

    FConfig();

    FString* className() override;
    // One "key : value" line per entry that has both.
    FString* description() override;

    // Replaces the entries by the file's; 0 when it was read, 1 when it could not be opened or is
    // no regular file of at most kMaxFileBytes. Each line problem is a warning (WRN0009) in
    // problems when given, else a line in the system log.
    int loadFile(const char* path, ConfigurationProblems* problems = nullptr);
    // -1 and nothing else for a null path.
    int loadFile(FString* path, ConfigurationProblems* problems = nullptr);

    // The value of the first entry whose key matches ignoring case; null when none.
    FString* valueForKey(FString* key);
    FString* valueForKey(const char* key);
    // The value's leading decimal number; 0 when missing or not a number.
    int intValueForKey(FString* key);
    int intValueForKey(const char* key);

    // Replaces the value of the first matching entry, or appends a new entry.
    void setValueForKey(FString* key, FString* value);
    // Alternating keys and values, applied in order; an odd count is refused.
    void addKeyValues(FArray* list);

    // Parses one read of the file (text up to and including its newline, if any) and appends its
    // entry; answers one of LineResult.
    int parseLine(const char* text, std::size_t length);
    // Whether key matches one of keys, ignoring case as lookups do.
    static bool isKeyAmong(FString* key, std::span<const char* const> keys);
    static bool isKeyAmong(std::string_view key, std::span<const char* const> keys);
    // The text of a LineResult; empty for LINE_OK.
    static const char* lineResultText(int code);

    // The entries (FMutableDictionary each) and the path last given to loadFile (null before).
    FMutableArray* entries() const { return _entries.get(); }
    FString* fileName() const { return _fileName.get(); }
    // The system's error number of the last loadFile that could not open its file; 0 otherwise.
    int openError() const { return _openError; }
    // Why the last loadFile did not read its file, for a line; empty when it did.
    const std::string& openFailureText() const { return _openFailureText; }
    // The line problems of the last loadFile, in file order.
    const std::vector<LineProblem>& lineProblems() const { return _lineProblems; }
    // Whether the last loadFile found at least one key/value line.
    bool hasKeys() const { return !_firstEntries.empty(); }

protected:
    ~FConfig() override;

private:
    FMutableDictionary* entryForKey(FString* key);
    FMutableDictionary* entryForFoldedKey(const std::string& folded);
    // Appends an entry with a key; the first one of its key is what lookups find.
    FMutableDictionary* newKeyEntry(FString* key);
    void readLines(std::FILE* file, const char* path, ConfigurationProblems* problems);

    FRef<FMutableArray> _entries;
    FRef<FString> _fileName;
    int _openError = 0;
    std::string _openFailureText;
    std::vector<LineProblem> _lineProblems;
    // The key of the line parseLine read last; empty when it had none.
    std::string _lastLineKey;
    // The first entry of each key, by the key in lower case (the entries array holds them).
    std::unordered_map<std::string, FMutableDictionary*> _firstEntries;
    // The names of an entry's fields and its two "quotesfound" values, made once: every line
    // read would otherwise make them anew.
    struct EntryFields {
        FRef<FString> key;
        FRef<FString> value;
        FRef<FString> comment;
        FRef<FString> quotesFound;
        FRef<FNumber> quoted;
        FRef<FNumber> unquoted;
    };
    EntryFields _fields;
    FMutableDictionary* newEntry();
    void setQuotesFound(FMutableDictionary* entry, bool found);
};

#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstddef>
#include <span>

class FArray;
class FMutableArray;
class FMutableDictionary;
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
        LINE_UNTERMINATED_QUOTE = 3
    };

    FConfig();

    FString* className() override;
    // One "key : value" line per entry that has both.
    FString* description() override;

    // Replaces the entries by the file's; 0 when it was read, 1 when it could not be opened.
    int loadFile(const char* path);
    // -1 and nothing else for a null path.
    int loadFile(FString* path);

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
    // The text of a LineResult; empty for LINE_OK.
    static const char* lineResultText(int code);

    // The entries (FMutableDictionary each) and the path last given to loadFile (null before).
    FMutableArray* entries() const { return _entries.get(); }
    FString* fileName() const { return _fileName.get(); }
    // The system's error number of the last loadFile that could not open its file; 0 otherwise.
    int openError() const { return _openError; }

protected:
    ~FConfig() override;

private:
    FMutableDictionary* entryForKey(FString* key);

    FRef<FMutableArray> _entries;
    FRef<FString> _fileName;
    int _openError = 0;
};

#include "app/FConfig.h"

#include "app/ConfigurationProblems.h"

#include "events/FNotificationCenter.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "platform/Files.h"
#include "platform/SystemError.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// One read of the file holds at most this many characters.
constexpr std::size_t kReadLimit = 1023;

// The equals sign ranks as a blank, so "port=5", "port = 5" and "port 5" parse alike. The newline
// is included so that skipping separators over a blank rest reaches the end of the read.
bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=';
}

std::string_view textOf(FString* string) {
    return std::string_view(string->bytes(), string->length());
}

// The key as lookups compare it.
std::string foldedKey(std::string_view key) {
    std::string folded(key);
    for (char& c : folded) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

std::string openFailureDescription(const platform::OpenFailure& failure) {
    switch (failure.refusal) {
    case platform::OpenRefusal::systemError:
        return platform::systemErrorDescription(failure.error);
    case platform::OpenRefusal::notRegular:
        return "it is not a regular file (a directory, a FIFO or a device)";
    case platform::OpenRefusal::tooLarge:
        return "it holds " + std::to_string(failure.size) + " bytes, more than the " +
               std::to_string(FConfig::kMaxFileBytes) + " a configuration file may";
    case platform::OpenRefusal::none:
        break;
    }
    return "";
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The next read of a file opened in text mode: up to kReadLimit characters, ending after the
// first newline; a CR LF pair reads as LF. Empty at the end of the file.
std::size_t readLine(std::FILE* file, char* buffer) {
    std::size_t length = 0;
    while (length < kReadLimit) {
        int c = std::fgetc(file);
        if (c == EOF) {
            break;
        }
        // A CR LF pair takes one place in the buffer, so the read limit cannot split it. A CR
        // before anything else is kept, and the character after it goes back to the stream.
        if (c == '\r') {
            int next = std::fgetc(file);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                std::ungetc(next, file);
            }
        }
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    return length;
}

// Scans a read whose end counts as a newline.
class LineScanner {
public:
    LineScanner(const char* text, std::size_t length) : _text(text), _length(length) {}

    std::size_t position() const { return _position; }
    bool atEnd() const { return _position >= _length; }
    // The current character, or a newline at the end.
    char current() const { return atEnd() ? '\n' : _text[_position]; }

    // Answers how many characters were passed. The predicate sees real characters only, never the
    // newline that current() reports at the end, so the position cannot run past the length.
    template <class Predicate> std::size_t skipWhile(Predicate predicate) {
        std::size_t start = _position;
        while (!atEnd() && predicate(_text[_position])) {
            ++_position;
        }
        return _position - start;
    }

    void advance() { ++_position; }
    // Held, not autoreleased: the entry that takes it is its only other owner.
    FRef<FString> textFrom(std::size_t start) const {
        return FRef<FString>(new FString(_text + start, static_cast<std::uint32_t>(_position - start)));
    }

private:
    const char* _text;
    std::size_t _length;
    std::size_t _position = 0;
};

FString* text(const char* key) {
    return FString::stringWithCString(key);
}

FString* valueOf(FMutableDictionary* entry) {
    return entry != nullptr ? static_cast<FString*>(entry->objectForCStringKey("value")) : nullptr;
}

int intValueOf(FString* value) {
    return value != nullptr ? std::atoi(value->cString()) : 0;
}

} // namespace

FConfig::FConfig()
    : _entries(new FMutableArray()), _fields{FRef<FString>(new FString("key")),
                                             FRef<FString>(new FString("value")),
                                             FRef<FString>(new FString("comment")),
                                             FRef<FString>(new FString("quotesfound")),
                                             FRef<FNumber>(new FNumber(1)),
                                             FRef<FNumber>(new FNumber(0))} {}

FConfig::~FConfig() = default;

FMutableDictionary* FConfig::newEntry() {
    FRef<FMutableDictionary> entry(new FMutableDictionary());
    _entries->addObject(entry.get());
    return entry.get();
}

void FConfig::setQuotesFound(FMutableDictionary* entry, bool found) {
    entry->setObjectForKey(found ? _fields.quoted.get() : _fields.unquoted.get(), _fields.quotesFound.get());
}

FString* FConfig::className() {
    return checkedClassName("FConfig");
}

FString* FConfig::description() {
    if (!isValid()) {
        return FObject::description();
    }
    // Gathered first and made into a string once: appending grows the string's buffer each time.
    std::string lines;
    for (std::uint32_t i = 0; i < _entries->count(); ++i) {
        auto* entry = static_cast<FDictionary*>(_entries->objectAtIndex(i));
        auto* key = static_cast<FString*>(entry->objectForCStringKey("key"));
        auto* value = static_cast<FString*>(entry->objectForCStringKey("value"));
        if (key != nullptr && value != nullptr) {
            lines.append(key->bytes(), key->length()).append(" : ");
            lines.append(value->bytes(), value->length()).append("\n");
        }
    }
    return FString::stringWithBytes(lines.data(), static_cast<std::uint32_t>(lines.size()));
}

bool FConfig::isKeyAmong(FString* key, std::span<const char* const> keys) {
    return isKeyAmong(textOf(key), keys);
}

bool FConfig::isKeyAmong(std::string_view key, std::span<const char* const> keys) {
    for (const char* known : keys) {
        if (equalIgnoringCase(key, known)) {
            return true;
        }
    }
    return false;
}

int FConfig::loadFile(FString* path, ConfigurationProblems* problems) {
    if (path == nullptr) {
        return -1;
    }
    return loadFile(path->cString(), problems);
}

int FConfig::loadFile(const char* path, ConfigurationProblems* problems) {
    _entries->removeAllObjects();
    _firstEntries.clear();
    _lineProblems.clear();
    _fileName = FRef<FString>::retain(path != nullptr ? FString::stringWithCString(path) : nullptr);
    platform::OpenFailure failure;
    std::FILE* file = path != nullptr ? platform::openRegularFile(path, kMaxFileBytes, &failure) : nullptr;
    int result = 0;
    _openError = failure.error;
    _openFailureText = openFailureDescription(failure);
    if (file == nullptr) {
        if (gLog != nullptr) {
            gLog->logRaw("(ASSERTION FAILED) FConfig: could not open file %s\n",
                         path != nullptr ? path : "NULL");
        }
        result = 1;
    } else {
        readLines(file, path, problems);
        std::fclose(file);
    }
    FNotificationCenter::defaultCenter()->postNotificationName(text("Configuration"), this);
    return result;
}

void FConfig::readLines(std::FILE* file, const char* path, ConfigurationProblems* problems) {
    char buffer[kReadLimit + 1];
    // A last line without a final newline counts like any other.
    for (int lineNumber = 1;; ++lineNumber) {
        std::size_t length = readLine(file, buffer);
        if (length == 0) {
            break;
        }
        buffer[length] = '\0';
        // The text of a read ends at its first NUL.
        int code = parseLine(buffer, std::strlen(buffer));
        if (code == LINE_OK) {
            continue;
        }
        _lineProblems.push_back(LineProblem{lineNumber, code, _lastLineKey});
        if (problems != nullptr) {
            problems->warning("(WRN0009)Error Processing line %d in file %s: %s.\n", lineNumber, path,
                              lineResultText(code));
        } else if (gSysLog != nullptr) {
            gSysLog->log("(WRN0009)Error Processing line %d in file %s: %s.\n", lineNumber, path,
                         lineResultText(code));
        }
    }
}

int FConfig::parseLine(const char* lineText, std::size_t length) {
    _lastLineKey.clear();
    LineScanner line(lineText, length);
    if (!line.atEnd() && line.current() == '#') {
        FMutableDictionary* entry = newEntry();
        entry->setObjectForKey(FRef<FString>(new FString(lineText, static_cast<std::uint32_t>(length))).get(),
                               _fields.comment.get());
        setQuotesFound(entry, false);
        return LINE_OK;
    }
    if (line.current() == '\n') {
        setQuotesFound(newEntry(), false);
        return LINE_OK;
    }
    std::size_t skipped = line.skipWhile(isSeparator);
    // An indented comment or a line of separators only.
    if (line.atEnd() || (skipped > 0 && line.current() == '#')) {
        return LINE_OK;
    }
    std::size_t keyStart = line.position();
    line.skipWhile([](char c) { return !isSeparator(c) && c != '#'; });
    FRef<FString> key = line.textFrom(keyStart);
    _lastLineKey.assign(key->bytes(), key->length());
    if (line.current() == '#') {
        return LINE_NO_VALUE_AFTER_KEY;
    }
    line.skipWhile(isSeparator);
    if (line.atEnd() || line.current() == '#') {
        return LINE_NO_VALUE;
    }
    bool quoted = line.current() == '"';
    FRef<FString> value;
    if (quoted) {
        line.advance();
        std::size_t valueStart = line.position();
        line.skipWhile([](char c) { return c != '"' && c != '\n'; });
        if (line.current() != '"') {
            return LINE_UNTERMINATED_QUOTE;
        }
        value = line.textFrom(valueStart);
        line.advance();
    } else {
        std::size_t valueStart = line.position();
        line.skipWhile([](char c) { return !isSeparator(c) && c != '#'; });
        value = line.textFrom(valueStart);
    }
    line.skipWhile([](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    bool textAfterValue = line.current() != '#' && line.current() != '\n';
    line.skipWhile([](char c) { return c != '#' && c != '\n'; });
    FMutableDictionary* entry = newKeyEntry(key.get());
    entry->setObjectForKey(value.get(), _fields.value.get());
    if (line.current() == '#' && !line.atEnd()) {
        std::size_t commentStart = line.position();
        line.skipWhile([](char) { return true; });
        entry->setObjectForKey(line.textFrom(commentStart).get(), _fields.comment.get());
    }
    setQuotesFound(entry, quoted);
    return textAfterValue ? LINE_TEXT_AFTER_VALUE : LINE_OK;
}

const char* FConfig::lineResultText(int code) {
    switch (code) {
    case LINE_NO_VALUE_AFTER_KEY:
        return "Found key followed by NEWLINE or COMMENT but no value available";
    case LINE_NO_VALUE:
        return "Found key followed by spaces and NEWLINE or COMMENT but no value available";
    case LINE_UNTERMINATED_QUOTE:
        return "value begins with \", but no terminating \" found";
    case LINE_TEXT_AFTER_VALUE:
        return "text after the value is not part of it (write a value that holds blanks in double quotes)";
    default:
        return "";
    }
}

FMutableDictionary* FConfig::entryForKey(FString* key) {
    if (key == nullptr) {
        return nullptr;
    }
    return entryForFoldedKey(foldedKey(textOf(key)));
}

FMutableDictionary* FConfig::entryForFoldedKey(const std::string& folded) {
    auto found = _firstEntries.find(folded);
    return found != _firstEntries.end() ? found->second : nullptr;
}

FMutableDictionary* FConfig::newKeyEntry(FString* key) {
    FMutableDictionary* entry = newEntry();
    entry->setObjectForKey(key, _fields.key.get());
    _firstEntries.emplace(foldedKey(textOf(key)), entry);
    return entry;
}

FString* FConfig::valueForKey(FString* key) {
    return valueOf(entryForKey(key));
}

FString* FConfig::valueForKey(const char* key) {
    // Looked up as it is: a lookup by name makes no string.
    return valueOf(key != nullptr ? entryForFoldedKey(foldedKey(key)) : nullptr);
}

int FConfig::intValueForKey(FString* key) {
    return intValueOf(valueForKey(key));
}

int FConfig::intValueForKey(const char* key) {
    return intValueOf(valueForKey(key));
}

void FConfig::setValueForKey(FString* key, FString* value) {
    if (FMutableDictionary* entry = entryForKey(key)) {
        entry->setObjectForKey(value, _fields.value.get());
        return;
    }
    FMutableDictionary* entry = newEntry();
    entry->setObjectForKey(value, _fields.value.get());
    entry->setObjectForKey(key, _fields.key.get());
    _firstEntries.emplace(foldedKey(textOf(key)), entry);
}

void FConfig::addKeyValues(FArray* list) {
    if (list == nullptr) {
        return;
    }
    // Checked before the first pair is applied, so a refused list changes nothing.
    if (list->count() % 2 != 0) {
        logAssertion("(ASSERTION FAILED)FConfig::addKeyValues: given key/values odd (%d)\n",
                     static_cast<int>(list->count()));
        return;
    }
    for (std::uint32_t i = 0; i < list->count(); i += 2) {
        // A key repeated in the list overwrites its earlier value, so the last one wins, whereas
        // in a file the first one counts: port, 1, Port, 2 leaves port at 2.
        setValueForKey(static_cast<FString*>(list->objectAtIndex(i)),
                       static_cast<FString*>(list->objectAtIndex(i + 1)));
    }
}

#pragma once

#include "foundation/FData.h"
#include "foundation/FRef.h"

#include <cstdint>

class FLog;
class FString;

// Pieces shared by the link tokenizers of both sides.

// True when the log exists and its switch is on: work that only serves a line is skipped otherwise.
bool logWrites(FLog* log);

// The spaced hex form of the bytes for a log line (valid until the pool is drained), or
// whenNull when there are none.
const char* spacedHexText(FData* data, const char* whenNull);

// Drops the first count bytes of buffer (all of them when count is past the end), in place: a
// token taken from the input buffer costs no new buffer.
void dropLeadingBytes(FMutableData* buffer, std::uint32_t count);

// Appends received bytes to a tokenizer's input buffer, which grows by doubling: a frame that
// arrives in many small reads is not copied once for every read.
void appendReceived(FRef<FMutableData>& buffer, FData* bytes);

// The capacity for a buffer that must hold needed bytes: at least twice the current one.
std::uint32_t grownCapacity(std::uint32_t capacity, std::uint32_t needed);

// "Token: <name>\nMessage List: <message or empty>\nBuffer: <buffer>\n", autoreleased.
FString* tokenizerDescription(FString* tokenName, FData* tokenMessage, FData* buffer);

// The input buffer for the "BUFFER BEFORE" trace line: "EMPTY" or its spaced hex form.
const char* bufferBeforeText(FData* buffer);

// names[type - first] for a type inside the table, "unknown token" otherwise; autoreleased.
FString* tokenNameInTable(int type, int first, const char* const* names, int count);

#pragma once

#include <string>

namespace platform {

// A loaded shared library; null when none.
using LibraryHandle = void*;

// Loads a library. The name goes to the system loader unchanged, so the loader's own search rules
// apply to names without a directory. Null on failure; lastLibraryError then tells why.
LibraryHandle openLibrary(const char* name);

// The address of an exported symbol, or null when the library does not export it.
void* findLibrarySymbol(LibraryHandle library, const char* symbol);

// Unloads a library opened by openLibrary. False when the loader refused.
bool closeLibrary(LibraryHandle library);

// The system's error number and text of the last failed call above on this thread (0 and an empty
// text when the loader gave none).
int lastLibraryErrorCode();
std::string lastLibraryError();

} // namespace platform

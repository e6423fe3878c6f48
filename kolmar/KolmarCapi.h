#pragma once

#include "kolmar/CapiBinding.h"

#include <memory>
#include <string>

// Kolmar's CAPI library: bound once by main before anything else, then taken by the controller,
// which registers with it. The library stays loaded for the life of the process.

// False when the library or one of its required entries is missing (nothing is printed);
// capiBindFailure then names the library and the reason. Null or empty: the system's.
bool bindKolmarCapi(const char* libraryName);
const std::string& capiBindFailure();

// The binding made by bindKolmarCapi (null when there is none or it was taken already).
std::unique_ptr<CapiBinding> takeKolmarCapiBinding();

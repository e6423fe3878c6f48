/*
 * Holds the one CAPI binding between bindKolmarCapi, which replaces it and records any failure,
 * and takeKolmarCapiBinding, which empties it.
 */
#include "kolmar/KolmarCapi.h"

namespace {

std::unique_ptr<CapiBinding> gBinding;
std::string gBindFailure;

} // namespace

bool bindKolmarCapi(const char* libraryName) {
    gBinding = BindCapi(libraryName, &gBindFailure);
    return gBinding != nullptr;
}

const std::string& capiBindFailure() {
    return gBindFailure;
}

std::unique_ptr<CapiBinding> takeKolmarCapiBinding() {
    return std::move(gBinding);
}

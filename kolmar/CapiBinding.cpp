#include "kolmar/CapiBinding.h"

#include "platform/SharedLibrary.h"

namespace {

#ifdef _WIN32
#define CAPI_CALL __stdcall
#else
#define CAPI_CALL
#endif

template <class Function> bool resolve(platform::LibraryHandle library, const char* name, Function*& entry) {
    entry = reinterpret_cast<Function*>(platform::findLibrarySymbol(library, name));
    return entry != nullptr;
}

#ifdef _WIN32

// capi2032.dll: the entries under their CAPI 2.0 names for 32-bit Windows.
class LibraryCapiBinding : public CapiBinding {
public:
    bool bind(platform::LibraryHandle library) {
        bool found = resolve(library, "CAPI_REGISTER", _register);
        resolve(library, "CAPI_RELEASE", _release);
        found = resolve(library, "CAPI_PUT_MESSAGE", _put) && found;
        found = resolve(library, "CAPI_GET_MESSAGE", _get) && found;
        found = resolve(library, "CAPI_WAIT_FOR_SIGNAL", _wait) && found;
        found = resolve(library, "CAPI_GET_MANUFACTURER", _manufacturer) && found;
        found = resolve(library, "CAPI_GET_VERSION", _version) && found;
        found = resolve(library, "CAPI_GET_SERIAL_NUMBER", _serial) && found;
        found = resolve(library, "CAPI_GET_PROFILE", _profile) && found;
        return resolve(library, "CAPI_INSTALLED", _installed) && found;
    }

    std::uint32_t installed() override { return _installed(); }
    std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t controller) override {
        return _profile(profile, controller);
    }
    std::uint32_t registerApplication(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnections,
                                      std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLength,
                                      std::uint32_t* applId) override {
        unsigned long id = 0;
        std::uint32_t result =
            _register(messageBufferSize, maxLogicalConnections, maxBDataBlocks, maxBDataLength, &id);
        *applId = static_cast<std::uint32_t>(id);
        return result;
    }
    std::uint32_t putMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return _put(applId, const_cast<std::uint8_t*>(message));
    }
    std::uint32_t getMessage(std::uint32_t applId, const std::uint8_t** message) override {
        void* fetched = nullptr;
        std::uint32_t result = _get(applId, &fetched);
        *message = static_cast<const std::uint8_t*>(fetched);
        return result;
    }
    std::uint32_t waitForSignal(std::uint32_t applId) override { return _wait(applId); }

private:
    unsigned long(CAPI_CALL* _register)(unsigned long, unsigned long, unsigned long, unsigned long,
                                        unsigned long*) = nullptr;
    unsigned long(CAPI_CALL* _release)(unsigned long) = nullptr;
    unsigned long(CAPI_CALL* _put)(unsigned long, void*) = nullptr;
    unsigned long(CAPI_CALL* _get)(unsigned long, void**) = nullptr;
    unsigned long(CAPI_CALL* _wait)(unsigned long) = nullptr;
    void(CAPI_CALL* _manufacturer)(char*) = nullptr;
    unsigned long(CAPI_CALL* _version)(unsigned long*, unsigned long*, unsigned long*,
                                       unsigned long*) = nullptr;
    unsigned long(CAPI_CALL* _serial)(char*) = nullptr;
    unsigned long(CAPI_CALL* _profile)(void*, unsigned long) = nullptr;
    unsigned long(CAPI_CALL* _installed)() = nullptr;
};

#else

// libcapi20.so.3: the same operations as capi20_*, with no message buffer size at registration and
// the profile's arguments the other way round.
class LibraryCapiBinding : public CapiBinding {
public:
    bool bind(platform::LibraryHandle library) {
        bool found = resolve(library, "capi20_register", _register);
        resolve(library, "capi20_release", _release);
        found = resolve(library, "capi20_put_message", _put) && found;
        found = resolve(library, "capi20_get_message", _get) && found;
        found = resolve(library, "capi20_waitformessage", _wait) && found;
        found = resolve(library, "capi20_get_manufacturer", _manufacturer) && found;
        found = resolve(library, "capi20_get_version", _version) && found;
        found = resolve(library, "capi20_get_serial_number", _serial) && found;
        found = resolve(library, "capi20_get_profile", _profile) && found;
        return resolve(library, "capi20_isinstalled", _installed) && found;
    }

    std::uint32_t installed() override { return _installed(); }
    std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t controller) override {
        return _profile(controller, profile);
    }
    std::uint32_t registerApplication(std::uint32_t, std::uint32_t maxLogicalConnections,
                                      std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLength,
                                      std::uint32_t* applId) override {
        unsigned id = 0;
        std::uint32_t result = _register(maxLogicalConnections, maxBDataBlocks, maxBDataLength, &id);
        *applId = id;
        return result;
    }
    std::uint32_t putMessage(std::uint32_t applId, const std::uint8_t* message) override {
        return _put(applId, const_cast<std::uint8_t*>(message));
    }
    std::uint32_t getMessage(std::uint32_t applId, const std::uint8_t** message) override {
        unsigned char* fetched = nullptr;
        std::uint32_t result = _get(applId, &fetched);
        *message = fetched;
        return result;
    }
    // A null time-out blocks; the library answers 0 once a message can be fetched.
    std::uint32_t waitForSignal(std::uint32_t applId) override { return _wait(applId, nullptr); }

private:
    unsigned (*_register)(unsigned, unsigned, unsigned, unsigned*) = nullptr;
    unsigned (*_release)(unsigned) = nullptr;
    unsigned (*_put)(unsigned, unsigned char*) = nullptr;
    unsigned (*_get)(unsigned, unsigned char**) = nullptr;
    unsigned (*_wait)(unsigned, void*) = nullptr;
    unsigned char* (*_manufacturer)(unsigned, unsigned char*) = nullptr;
    unsigned char* (*_version)(unsigned, unsigned char*) = nullptr;
    unsigned char* (*_serial)(unsigned, unsigned char*) = nullptr;
    unsigned (*_profile)(unsigned, unsigned char*) = nullptr;
    unsigned (*_installed)() = nullptr;
};

#endif

} // namespace

#ifdef _WIN32
const char* const kSystemCapiLibrary = "capi2032.dll";
#else
const char* const kSystemCapiLibrary = "libcapi20.so.3";
#endif

std::unique_ptr<CapiBinding> BindCapi(const char* libraryName) {
    const char* name = libraryName != nullptr && libraryName[0] != '\0' ? libraryName : kSystemCapiLibrary;
    platform::LibraryHandle library = platform::openLibrary(name);
    if (library == nullptr) {
        return nullptr;
    }
    auto binding = std::make_unique<LibraryCapiBinding>();
    if (!binding->bind(library)) {
        platform::closeLibrary(library);
        return nullptr;
    }
    return binding;
}

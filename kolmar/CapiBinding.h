#pragma once

#include "platform/WaitHandle.h"

#include <cstdint>
#include <memory>
#include <string>

// The CAPI 2.0 operations Kolmar uses, in the order and form of the Windows entries; each binding
// maps them onto its library. Results are CAPI info values (0 = success).
class CapiBinding {
public:
    virtual ~CapiBinding() = default;

    virtual std::uint32_t installed() = 0;
    // Fills the 64-byte profile of a controller (0: the word at the start is the controller count).
    virtual std::uint32_t getProfile(std::uint8_t* profile, std::uint32_t controller) = 0;
    virtual std::uint32_t registerApplication(std::uint32_t messageBufferSize,
                                              std::uint32_t maxLogicalConnections,
                                              std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLength,
                                              std::uint32_t* applId) = 0;
    virtual std::uint32_t putMessage(std::uint32_t applId, const std::uint8_t* message) = 0;
    // The next message, valid until the next call; kCapiQueueEmpty when none waits.
    virtual std::uint32_t getMessage(std::uint32_t applId, const std::uint8_t** message) = 0;
    // Blocks until a message can be fetched.
    virtual std::uint32_t waitForSignal(std::uint32_t applId) = 0;
    // What the event loop waits on for the application's messages: signalled while a message can be
    // fetched, once armMessageWait has asked for it; kNoWaitHandle when the library gives none. The
    // same handle for the life of the registration.
    virtual platform::WaitHandle messageWaitHandle(std::uint32_t applId) = 0;
    // Asks for the handle's next signal, once the messages it reported have been fetched.
    virtual void armMessageWait(std::uint32_t applId) = 0;
};

// The system's CAPI library: "capi2032.dll" on Windows, "libcapi20.so.3" elsewhere.
extern const char* const kSystemCapiLibrary;

// Loads the CAPI library (`libraryName`, or the system's when null or empty) and resolves its
// entries. Null when the library or a required entry is missing; nothing is printed, and `failure`
// (when given) tells why: the library's name, then the loader's reason or the missing entry's name.
// The library stays loaded for the life of the process.
std::unique_ptr<CapiBinding> BindCapi(const char* libraryName = nullptr, std::string* failure = nullptr);

#pragma once

#include "kolmar/CapiMessage.h"

#include <cstdint>
#include <string>
#include <vector>

// Connection states; the values are fixed.
enum ConnectionState : int {
    Disconnected = 0,
    D_ConnectPending = 1,
    D_Connected = 2,
    B_ConnectPending = 3,
    Connected = 4,
    B_DisconnectPending = 5,
    D_DisconnectPending = 6,
};

// The eight connection entries. A ConnectionID is an entry's index; -1 is no connection. Every
// operation on an ID outside 0..7 does nothing and answers as for a free entry.
class ConnectionTable {
public:
    static constexpr int kEntries = 8;

    // Marks every entry free.
    void initialise();
    // The first free entry, now in use and reset; -1 when none is free.
    int allocate();
    void free(int id);
    bool inUse(int id) const;

    void setPLCI(int id, std::int32_t plci);
    std::int32_t getPLCI(int id) const;
    int findByPLCI(std::int32_t plci) const;
    void setNCCI(int id, std::int32_t ncci);
    std::int32_t getNCCI(int id) const;
    int findByNCCI(std::int32_t ncci) const;
    std::int32_t getController(int id) const;
    int countOnController(std::int32_t controller) const;

    // -1 for an ID that names no entry.
    int getState(int id) const;
    void setState(int id, ConnectionState state);
    int getClearOnB3Down(int id) const;
    void setClearOnB3Down(int id, int clear);

    // Numbers from text: false (nothing changed) when the digits do not fit a struct.
    bool setCalledNumber(int id, const char* digits);
    bool setCallingNumber(int id, const char* digits);
    // Numbers received from CAPI: the whole struct, which the decoder has bounded by its message.
    void setCalledNumber(int id, CapiStruct received);
    void setCallingNumber(int id, CapiStruct received);
    // The entry's struct, or the shared empty struct (one byte 0) when it holds none.
    CapiStruct calledNumber(int id) const;
    CapiStruct callingNumber(int id) const;
    // The digits after the length, type and presentation bytes; empty when the struct is shorter.
    std::string callingDigits(int id) const;

private:
    struct Entry {
        int inUse = 0;
        std::int32_t plci = -1;
        std::int32_t ncci = -1;
        std::int32_t controller = -1;
        ConnectionState state = Disconnected;
        int clearOnB3Down = 0;
        // Empty: the shared empty struct.
        std::vector<std::uint8_t> calledNumber;
        std::vector<std::uint8_t> callingNumber;
    };

    Entry* entry(int id);
    const Entry* entry(int id) const;
    int findInUse(std::int32_t Entry::*field, std::int32_t value) const;

    Entry _entries[kEntries];
};

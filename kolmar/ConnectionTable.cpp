/*
 * Keeps up to eight ISDN connections in a fixed array and finds them by index, PLCI or NCCI.
 * allocate() resets an entry and marks it in use, the setters fill it as the connection
 * progresses, and free() makes it available again. Each access by ID goes through entry(), which
 * turns an ID out of range into a null pointer. Phone numbers are kept as CAPI structs, built from
 * text or copied from a message, with an uncounted zero byte behind them. The table holds no lock.
 */
#include "kolmar/ConnectionTable.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// Entries that hold no number point here; it is never freed.
const std::uint8_t kEmptyStruct = 0;

constexpr std::uint8_t kUnknownNumberType = 0x81; // type unknown, ISDN/telephony numbering plan
constexpr std::uint8_t kPresentationAllowed = 0x80;
// A length byte of 0xFF announces a struct with three length bytes (see callingDigits), so
// one-byte lengths end at 254.
constexpr std::size_t kMaxStructContent = 254;

// A number struct from text: the length byte, the leading bytes, the digits and a zero byte that the
// length does not count, so that the digits can be read as text.
bool numberStruct(std::vector<std::uint8_t>& out, const char* digits,
                  std::initializer_list<std::uint8_t> leading) {
    std::size_t count = std::strlen(digits);
    std::size_t content = count + leading.size();
    if (content > kMaxStructContent) {
        return false;
    }
    // "12" with the leading byte 0x81 becomes 03 81 31 32 00: the length 3 covers the type byte
    // and two digits, not the final zero. With one leading byte 253 digits still fit, with two
    // 252.
    out.assign(1, static_cast<std::uint8_t>(content));
    out.insert(out.end(), leading);
    out.insert(out.end(), digits, digits + count);
    out.push_back(0);
    return true;
}

void copyReceived(std::vector<std::uint8_t>& out, CapiStruct received) {
    if (received == nullptr) {
        out.clear();
        return;
    }
    out.assign(received, received + capiStructSize(received));
    out.push_back(0);
}

CapiStruct structOf(const std::vector<std::uint8_t>& number) {
    return number.empty() ? &kEmptyStruct : number.data();
}

} // namespace

ConnectionTable::Entry* ConnectionTable::entry(int id) {
    return id >= 0 && id < kEntries ? &_entries[id] : nullptr;
}

const ConnectionTable::Entry* ConnectionTable::entry(int id) const {
    return id >= 0 && id < kEntries ? &_entries[id] : nullptr;
}

void ConnectionTable::initialise() {
    for (int id = 0; id < kEntries; ++id) {
        free(id);
    }
}

int ConnectionTable::allocate() {
    for (int id = 0; id < kEntries; ++id) {
        if (!_entries[id].inUse) {
            _entries[id] = Entry{};
            _entries[id].inUse = 1;
            return id;
        }
    }
    return -1;
}

// Only the mark and the numbers are cleared. PLCI, NCCI and state keep their values until
// allocate() resets them, so searches must test inUse.
void ConnectionTable::free(int id) {
    if (Entry* e = entry(id)) {
        e->inUse = 0;
        e->calledNumber.clear();
        e->callingNumber.clear();
    }
}

bool ConnectionTable::inUse(int id) const {
    const Entry* e = entry(id);
    return e != nullptr && e->inUse;
}

void ConnectionTable::setPLCI(int id, std::int32_t plci) {
    if (Entry* e = entry(id)) {
        e->plci = plci;
        // The low byte of a PLCI is its controller: 0x0302 gives controller 2.
        e->controller = plci & 0xFF;
    }
}

std::int32_t ConnectionTable::getPLCI(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? e->plci : -1;
}

int ConnectionTable::findInUse(std::int32_t Entry::*field, std::int32_t value) const {
    for (int id = 0; id < kEntries; ++id) {
        // A search for -1 would match an entry in use whose field has not been set yet.
        if (_entries[id].inUse && _entries[id].*field == value) {
            return id;
        }
    }
    return -1;
}

int ConnectionTable::findByPLCI(std::int32_t plci) const {
    return findInUse(&Entry::plci, plci);
}

void ConnectionTable::setNCCI(int id, std::int32_t ncci) {
    if (Entry* e = entry(id)) {
        e->ncci = ncci;
    }
}

std::int32_t ConnectionTable::getNCCI(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? e->ncci : -1;
}

int ConnectionTable::findByNCCI(std::int32_t ncci) const {
    return findInUse(&Entry::ncci, ncci);
}

std::int32_t ConnectionTable::getController(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? e->controller : -1;
}

int ConnectionTable::countOnController(std::int32_t controller) const {
    int count = 0;
    for (const Entry& e : _entries) {
        count += e.inUse && e.controller == controller ? 1 : 0;
    }
    return count;
}

int ConnectionTable::getState(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? e->state : -1;
}

void ConnectionTable::setState(int id, ConnectionState state) {
    if (Entry* e = entry(id)) {
        e->state = state;
    }
}

int ConnectionTable::getClearOnB3Down(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? e->clearOnB3Down : 0;
}

void ConnectionTable::setClearOnB3Down(int id, int clear) {
    if (Entry* e = entry(id)) {
        e->clearOnB3Down = clear;
    }
}

bool ConnectionTable::setCalledNumber(int id, const char* digits) {
    Entry* e = entry(id);
    if (e == nullptr) {
        return false;
    }
    // Built aside and moved in only on success, so digits that are too long leave the old number
    // in place. Null digits count as "" and give a struct with just the type byte.
    std::vector<std::uint8_t> number;
    if (!numberStruct(number, digits != nullptr ? digits : "", {kUnknownNumberType})) {
        return false;
    }
    e->calledNumber = std::move(number);
    return true;
}

bool ConnectionTable::setCallingNumber(int id, const char* digits) {
    Entry* e = entry(id);
    if (e == nullptr) {
        return false;
    }
    // No calling number is stored as no struct at all, unlike an empty called number, which keeps
    // its type byte.
    if (digits == nullptr || digits[0] == '\0') {
        e->callingNumber.clear();
        return true;
    }
    std::vector<std::uint8_t> number;
    if (!numberStruct(number, digits, {0x00, kPresentationAllowed})) {
        return false;
    }
    e->callingNumber = std::move(number);
    return true;
}

void ConnectionTable::setCalledNumber(int id, CapiStruct received) {
    if (Entry* e = entry(id)) {
        copyReceived(e->calledNumber, received);
    }
}

void ConnectionTable::setCallingNumber(int id, CapiStruct received) {
    if (Entry* e = entry(id)) {
        copyReceived(e->callingNumber, received);
    }
}

// The pointer refers to the entry's own bytes: it holds until the number is set again or the entry
// is freed or reallocated.
CapiStruct ConnectionTable::calledNumber(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? structOf(e->calledNumber) : &kEmptyStruct;
}

CapiStruct ConnectionTable::callingNumber(int id) const {
    const Entry* e = entry(id);
    return e != nullptr ? structOf(e->callingNumber) : &kEmptyStruct;
}

std::string ConnectionTable::callingDigits(int id) const {
    CapiStruct number = callingNumber(id);
    std::size_t lengthBytes = number[0] == 0xFF ? 3 : 1;
    std::size_t size = capiStructSize(number);
    // A length below 3 leaves no digit after the two leading bytes. For 05 00 80 31 32 33 the size
    // is 6, the digits start at offset 3 and the result is "123". The search for a zero byte also
    // ends digits that were padded.
    if (number[0] < 3 || size < lengthBytes + 2) {
        return {};
    }
    const char* begin = reinterpret_cast<const char*>(number + lengthBytes + 2);
    const char* end = reinterpret_cast<const char*>(number + size);
    return std::string(begin, std::find(begin, end, '\0'));
}

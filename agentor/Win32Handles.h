#pragma once
// Owners of the Win32 handles that Agentor and OstraSetup open: each closes its handle when it goes, on
// every path out of the code that opened it.
#include <windows.h>

// An open registry key.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // ERROR_SUCCESS or the registry's error; the key is open only on success.
    LONG open(HKEY root, const char* path, REGSAM access) {
        close();
        return RegOpenKeyExA(root, path, 0, access, &_key);
    }
    // Opens the key, creating it (non-volatile) when it is missing.
    LONG create(HKEY root, const char* path, REGSAM access) {
        close();
        return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &_key,
                               nullptr);
    }
    HKEY get() const { return _key; }

private:
    void close() {
        if (_key)
            RegCloseKey(_key);
        _key = nullptr;
    }

    HKEY _key = nullptr;
};

// A handle of the service control manager or of one service.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : _handle(handle) {}
    ~ServiceHandle() {
        if (_handle)
            CloseServiceHandle(_handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    SC_HANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }

private:
    SC_HANDLE _handle;
};

// A critical section; std::lock_guard enters and leaves it.
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&_section); }
    ~CriticalSection() { DeleteCriticalSection(&_section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() { EnterCriticalSection(&_section); }
    void unlock() { LeaveCriticalSection(&_section); }

private:
    CRITICAL_SECTION _section;
};

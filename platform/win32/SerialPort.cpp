#include "platform/SerialPort.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <windows.h>

// A port is the device's overlapped handle with the events and records of its three operations.
// The wait record is written by the system until the wait completes or is cancelled, so it lives
// with the port, and the port is freed only after any outstanding wait has ended.
//
// A device that cannot wait for events (Wine's ports on pseudo-terminals end every WaitCommEvent at
// once) waits with an overlapped read of one byte instead. That byte lands in the port's own
// buffer, which outlives the read, and is handed out first by the next read.

namespace platform {

namespace {

struct Port {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE waitEvent = nullptr;
    OVERLAPPED waitRecord{};
    DWORD eventMask = 0;
    bool waitOutstanding = false;
    bool waitsByReading = false;
    unsigned char heldByte = 0;
    DWORD held = 0;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
};

Port* portOf(SerialHandle handle) {
    return reinterpret_cast<Port*>(handle);
}

// A closed port fails as a closed descriptor does on POSIX, instead of being dereferenced.
bool isClosed(SerialHandle handle) {
    if (handle != kNoSerialHandle) {
        return false;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

HANDLE manualResetEvent() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// "COM12" needs the device namespace; "COM1" works either way.
std::string deviceName(const char* name) {
    std::string text(name);
    bool isComPort =
        text.size() > 3 && _strnicmp(text.c_str(), "COM", 3) == 0 &&
        std::all_of(text.begin() + 3, text.end(), [](unsigned char c) { return std::isdigit(c); });
    return isComPort ? "\\\\.\\" + text : text;
}

// A read returns as soon as it has one byte and takes what the driver holds besides, so a read of
// the queued bytes never waits for more, and a read for the wait ends with the first byte.
bool readWithoutWaiting(HANDLE device) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    return SetCommTimeouts(device, &timeouts) != 0;
}

// Starts the one-byte read that stands in for the wait. 0 or the error number.
int armReadWait(Port* port) {
    DWORD got = 0;
    if (ReadFile(port->device, &port->heldByte, 1, &got, &port->waitRecord)) {
        SetEvent(port->waitEvent);
        port->waitOutstanding = true;
        return 0;
    }
    DWORD error = GetLastError();
    port->waitOutstanding = error == ERROR_IO_PENDING;
    return port->waitOutstanding ? 0 : static_cast<int>(error);
}

// Waits for an overlapped operation that the system took on; false with its error on failure.
bool completion(HANDLE device, OVERLAPPED* record, BOOL started, DWORD* transferred) {
    if (started) {
        return GetOverlappedResult(device, record, transferred, TRUE) != 0;
    }
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, record, transferred, TRUE) != 0;
}

// 0 while the line works; the error of its state once it hung up or failed (Wine: ERROR_NOT_READY
// for a pseudo-terminal whose far end closed, where a wait by reading fails with ERROR_BROKEN_PIPE
// and waiting for events ends as it always does).
int lineFailure(Port* port) {
    DWORD errors = 0;
    return ClearCommError(port->device, &errors, nullptr) ? 0 : static_cast<int>(GetLastError());
}

// Ends an outstanding wait and lets the system finish with its record.
void cancelWait(Port* port) {
    if (!port->waitOutstanding) {
        return;
    }
    DWORD ignored = 0;
    CancelIoEx(port->device, &port->waitRecord);
    GetOverlappedResult(port->device, &port->waitRecord, &ignored, TRUE);
    port->waitOutstanding = false;
}

void freePort(Port* port) {
    for (HANDLE event : {port->waitEvent, port->readEvent, port->writeEvent}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    delete port;
}

} // namespace

SerialHandle openSerialPort(const char* name, int* error) {
    HANDLE device = CreateFileA(deviceName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        *error = static_cast<int>(GetLastError());
        return kNoSerialHandle;
    }
    auto* port = new Port;
    port->device = device;
    port->waitEvent = manualResetEvent();
    port->readEvent = manualResetEvent();
    port->writeEvent = manualResetEvent();
    if (port->waitEvent == nullptr || port->readEvent == nullptr || port->writeEvent == nullptr) {
        *error = static_cast<int>(GetLastError());
        CloseHandle(device);
        freePort(port);
        return kNoSerialHandle;
    }
    port->waitRecord.hEvent = port->waitEvent;
    // A device that refuses time-outs or the mask is no serial port; its settings fail as well.
    readWithoutWaiting(device);
    SetCommMask(device, EV_RXCHAR);
    *error = 0;
    return reinterpret_cast<SerialHandle>(port);
}

bool getSerialSettings(SerialHandle handle, SerialSettings* settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(portOf(handle)->device, &dcb)) {
        return false;
    }
    settings->baudRate = dcb.BaudRate;
    settings->dataBits = dcb.ByteSize;
    settings->parity = dcb.Parity == ODDPARITY    ? SerialParity::odd
                       : dcb.Parity == EVENPARITY ? SerialParity::even
                                                  : SerialParity::none;
    settings->stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    return true;
}

bool setSerialSettings(SerialHandle handle, const SerialSettings& settings) {
    // Checked here: a driver may take impossible settings in part (Wine does) and change the line.
    if (!serialSettingsArePossible(settings)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HANDLE device = portOf(handle)->device;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(device, &dcb)) {
        return false;
    }
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = settings.parity == SerialParity::odd    ? ODDPARITY
                 : settings.parity == SerialParity::even ? EVENPARITY
                                                         : NOPARITY;
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != SerialParity::none;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return SetCommState(device, &dcb) != 0 && readWithoutWaiting(device);
}

long serialQueuedBytes(SerialHandle handle) {
    if (isClosed(handle)) {
        return -1;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(portOf(handle)->device, &errors, &status)) {
        return -1;
    }
    return static_cast<long>(status.cbInQue + portOf(handle)->held);
}

long readSerialPort(SerialHandle handle, void* buffer, std::size_t size) {
    if (isClosed(handle)) {
        return -1;
    }
    Port* port = portOf(handle);
    if (port->held > 0 && size > 0) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        bytes[0] = port->heldByte;
        port->held = 0;
        long rest = serialQueuedBytes(handle) > 0 ? readSerialPort(handle, bytes + 1, size - 1) : 0;
        return rest < 0 ? 1 : rest + 1;
    }
    // With nothing there the read would wait for the first byte.
    long queued = serialQueuedBytes(handle);
    if (queued <= 0 || size == 0) {
        return queued < 0 ? -1 : 0;
    }
    OVERLAPPED record{};
    record.hEvent = port->readEvent;
    ResetEvent(port->readEvent);
    DWORD got = 0;
    // The read is waited for here, so the caller's buffer outlives it; with the port's time-outs it
    // ends as soon as the driver handed over what it holds.
    // Never more than the driver holds: a read of more would wait for the rest.
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, static_cast<std::size_t>(queued)));
    BOOL started = ReadFile(port->device, buffer, wanted, &got, &record);
    if (!completion(port->device, &record, started, &got)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            CancelIoEx(port->device, &record);
            GetOverlappedResult(port->device, &record, &got, TRUE);
        }
        SetLastError(error);
        return -1;
    }
    return static_cast<long>(got);
}

bool writeSerialPort(SerialHandle handle, const void* data, std::size_t size) {
    if (isClosed(handle)) {
        return false;
    }
    Port* port = portOf(handle);
    const auto* next = static_cast<const char*>(data);
    while (size > 0) {
        OVERLAPPED record{};
        record.hEvent = port->writeEvent;
        ResetEvent(port->writeEvent);
        DWORD written = 0;
        BOOL started = WriteFile(port->device, next, static_cast<DWORD>(size), &written, &record);
        if (!completion(port->device, &record, started, &written)) {
            DWORD error = GetLastError();
            DWORD errors = 0;
            ClearCommError(port->device, &errors, nullptr);
            SetLastError(error);
            return false;
        }
        next += written;
        size -= written;
    }
    return true;
}

bool purgeSerialPort(SerialHandle handle) {
    portOf(handle)->held = 0;
    return PurgeComm(portOf(handle)->device, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR) !=
           0;
}

bool closeSerialPort(SerialHandle handle) {
    Port* port = portOf(handle);
    cancelWait(port);
    bool closed = CloseHandle(port->device) != 0;
    DWORD error = GetLastError();
    freePort(port);
    SetLastError(error);
    return closed;
}

WaitHandle serialWaitHandle(SerialHandle handle) {
    return reinterpret_cast<WaitHandle>(portOf(handle)->waitEvent);
}

int armSerialWait(SerialHandle handle) {
    Port* port = portOf(handle);
    ResetEvent(port->waitEvent);
    if (port->waitOutstanding) {
        DWORD ignored = 0;
        if (!GetOverlappedResult(port->device, &port->waitRecord, &ignored, FALSE) &&
            GetLastError() == ERROR_IO_INCOMPLETE) {
            return 0;
        }
        // It ended in the meantime: what it saw is found again by a new wait.
        port->waitOutstanding = false;
    }
    if (port->held > 0) {
        SetEvent(port->waitEvent);
        return 0;
    }
    // A line that is gone is not waited on: the wait might never end, or end again and again.
    if (int failure = lineFailure(port)) {
        return failure;
    }
    if (port->waitsByReading) {
        return armReadWait(port);
    }
    port->eventMask = 0;
    if (WaitCommEvent(port->device, &port->eventMask, &port->waitRecord)) {
        SetEvent(port->waitEvent);
        port->waitOutstanding = true;
        return 0;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        port->waitOutstanding = true;
        return 0;
    }
    return static_cast<int>(error);
}

unsigned serialWaitEvents(SerialHandle handle, int* error) {
    Port* port = portOf(handle);
    *error = 0;
    if (!port->waitOutstanding) {
        return 0;
    }
    DWORD transferred = 0;
    if (!GetOverlappedResult(port->device, &port->waitRecord, &transferred, FALSE)) {
        DWORD failure = GetLastError();
        if (failure == ERROR_IO_INCOMPLETE) {
            return 0;
        }
        port->waitOutstanding = false;
        // The line's own error names a hang-up better than the wait's (Wine's read: "Broken pipe").
        if (int lineError = lineFailure(port)) {
            *error = lineError;
            return 0;
        }
        // A device that ends every wait for events at once waits by reading from now on; what
        // arrived meanwhile is looked for first.
        if (failure == ERROR_OPERATION_ABORTED && !port->waitsByReading) {
            port->waitsByReading = true;
            return kSerialCharactersReceived;
        }
        *error = static_cast<int>(failure);
        return 0;
    }
    port->waitOutstanding = false;
    if (port->waitsByReading) {
        port->held = transferred;
        return transferred > 0 ? kSerialCharactersReceived : 0;
    }
    return (port->eventMask & EV_RXCHAR) != 0 ? kSerialCharactersReceived : 0;
}

unsigned takeSerialWait(SerialHandle handle, void* buffer, std::size_t size, long* got, int* error) {
    unsigned events = serialWaitEvents(handle, error);
    *got = (events & kSerialCharactersReceived) != 0 ? readSerialPort(handle, buffer, size) : 0;
    return events;
}

int armSerialWaitAfterShortRead(SerialHandle handle) {
    return armSerialWait(handle);
}

} // namespace platform

#include "platform/WaitHandle.h"

#include <windows.h>

namespace platform {

bool waitUntilSignalled(WaitHandle handle, int timeoutMillis) {
    DWORD timeout = timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis);
    return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), timeout) == WAIT_OBJECT_0;
}

} // namespace platform

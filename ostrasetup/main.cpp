/*
 * Runs the setup step named by the command line, which must match exactly, and returns the
 * provider call's result as the exit code; the key is created before access is granted.
 */
#include <cstring>

#include "ostrasetup/OstraSetup.h"

// The whole command line is the option; anything else does nothing.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    if (strcmp(commandLine, "-buildReg") == 0) {
        CreateOstraKey();
        GrantKeyAccess();
        return 0;
    }
    if (strcmp(commandLine, "-buildRegAutomatic") == 0) {
        CreateOstraKey();
        GrantKeyAccess();
        return addProvider();
    }
    if (strcmp(commandLine, "-install") == 0)
        return addProvider();
    if (strcmp(commandLine, "-uninstall") == 0)
        return removeProvider();
    return 0;
}

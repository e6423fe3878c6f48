#pragma once
// OstraSetup: registers the Ostra provider with Windows telephony, prepares its registry key, and on
// removal stops Agentor and deletes both program files.
#include <windows.h>

#include <string>

// Both files live in the system directory.
std::string ProviderPath();
std::string agentorPath();

LONG addProvider();
LONG removeProvider();
DWORD FindProviderID();
void CreateOstraKey();
void GrantKeyAccess();
void StopAgentor();

// The browser's function table for this library, kept from NP_Initialize until NP_Shutdown.
#pragma once

#include <string_view>

#include "npapi/NpapiTypes.h"

namespace FB::Npapi {

// The table the browser gave us; null before NP_Initialize.
const NPNetscapeFuncs* browserFuncs();
void setBrowserFuncs(const NPNetscapeFuncs* funcs);

// Copies text into browser-owned memory, as NPVariant strings and NPP_GetValue answers need.
char* browserStringCopy(const std::string_view text);

}  // namespace FB::Npapi

/*
 * Maps device type, action and selection codes to constant texts through plain switches; an
 * unknown code gets the default text, never null, and code 0 is NONE for types and actions but
 * auto for selections.
 */
#include "marrow/clientcore/callmanager/LocalMediaInfo.h"

const char* devTypeName(std::int32_t type) {
  switch (type) {
    case 1: return "AUDIO_IN";
    case 2: return "AUDIO_OUT";
    case 3: return "VIDEO";
    default: return "NONE";
  }
}

const char* devActionName(std::int32_t action) {
  switch (action) {
    case 1: return "ADDED";
    case 2: return "REMOVED";
    case 3: return "UPDATED";
    default: return "NONE";
  }
}

const char* deviceSelectionName(std::int32_t selection) {
  switch (selection) {
    case 0: return "auto";
    case 1: return "paired";
    case 2: return "manual";
    default: return "undefined";
  }
}

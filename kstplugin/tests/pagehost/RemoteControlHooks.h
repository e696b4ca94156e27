// Remote-control hooks of the page scripts' test addon.
#pragma once

#include <node_api.h>

// Adds addLocalPointer, startLocalMoves, stopLocalMoves and localInputs to the addon's exports.
void addRemoteControlHooks(napi_env env, napi_value exports);

// Video hooks of the page scripts' test addon.
#pragma once

#include <node_api.h>

// Adds deliverDecodedVideo and windowDiffers to the addon's exports.
void addVideoHooks(napi_env env, napi_value exports);

// The library components taken from 0.3, reached through libkst_apm03.so: 0.3 exports the
// same names as our own audio code, so it is loaded with dlopen, never linked.
#pragma once

#include <string>

#include "audio/apm03/apm03.h"

namespace webrtc {

struct Apm03Library {
  // Loaded once per process from the folder of the module that holds this code (the plug-in's
  // own folder), else from the build tree; null when neither loads, with the reason in `error`.
  static const Apm03Library* Get();
  static std::string LoadError();

  decltype(&apm03_hpf_create) hpf_create;
  decltype(&apm03_hpf_process) hpf_process;
  decltype(&apm03_hpf_free) hpf_free;
  decltype(&apm03_le_create) le_create;
  decltype(&apm03_le_process) le_process;
  decltype(&apm03_le_rms) le_rms;
  decltype(&apm03_le_free) le_free;
  decltype(&apm03_vad16_create) vad_create;
  decltype(&apm03_vad16_process) vad_process;
  decltype(&apm03_vad16_free) vad_free;
  decltype(&apm03_aecm_create) aecm_create;
  decltype(&apm03_aecm_render) aecm_render;
  decltype(&apm03_aecm_capture) aecm_capture;
  decltype(&apm03_aecm_get_echo_path) aecm_get_echo_path;
  decltype(&apm03_aecm_free) aecm_free;
  decltype(&apm03_chain_create) chain_create;
  decltype(&apm03_chain_configure) chain_configure;
  decltype(&apm03_chain_render) chain_render;
  decltype(&apm03_chain_capture) chain_capture;
  decltype(&apm03_chain_free) chain_free;
};

}  // namespace webrtc

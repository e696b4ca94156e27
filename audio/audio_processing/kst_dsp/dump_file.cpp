/*
 * Opens and closes a dump by its built name; both calls can be repeated, since Open keeps a file
 * that is already open.
 */
#include "audio/audio_processing/kst_dsp/dump_file.h"

void DumpFile::Open(const std::string& prefix, const char* stream, unsigned instance, const char* extension) {
  if (file_ != nullptr) return;
  const std::string name = prefix + stream + std::to_string(instance) + extension;
  file_ = std::fopen(name.c_str(), "wb");
}

void DumpFile::Close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

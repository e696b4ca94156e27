// Engine audio-log taps and statistics as state-dump entries, for lanes and conferences alike.
#pragma once

#include <cstdint>
#include <string>

#include "Filum/Util/StateDumper.h"

struct cdsp_engine;
struct cdsp_stream;

namespace OVCL {

// The engine's tap operations of one owner kind (input lane, output lane, conference).
struct TapOps {
  const char* (*find)(cdsp_engine*, int32_t, uint32_t);
  uint32_t (*flags)(cdsp_engine*, int32_t, uint32_t);
  uint32_t (*info)(cdsp_engine*, int32_t, uint32_t);
  int (*write)(cdsp_engine*, int32_t, uint32_t, cdsp_stream*);
};

// One entry for a recorded tap; nothing for a tap without a name or data, or, while audio
// logging is off, for a tap kept only for audio logging (flags value 2).
void dumpTap(Filum::Util::StateDumper& dumper, cdsp_engine* engine, int32_t owner, uint32_t tap,
             const std::string& folder, bool audioLogging, const TapOps& ops);
// The statistics of that kind under their file name, as a binary entry in "binary/" + folder.
void dumpStats(Filum::Util::StateDumper& dumper, cdsp_engine* engine, uint32_t kind, int32_t owner,
               const std::string& folder);

}  // namespace OVCL

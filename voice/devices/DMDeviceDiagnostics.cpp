// What an open device tells about itself: its state text, its lanes' audio-log taps and the
// dump entries of what they recorded.
#include <cstdio>

#include "voice/devices/DMDevice.h"
#include "voice/devices/DumpTaps.h"
#include "voice/devices/DeviceManager.h"
#include "voice/devices/DeviceRecords.h"
#include "voice/engine/audio_log.h"
#include "voice/engine/conference.h"
#include "voice/engine/lane_taps.h"
#include "voice/engine/stream.h"

namespace OVCL {

// Kinds 1 and 2 map to text and audio; everything else, kind 3 included, falls to binary, so an
// unknown kind still gives a usable entry type.
int32_t dumpEntryType(uint32_t kind) {
  switch (kind) {
    case 1:
      return OVCL_DUMP_TYPE_TEXT;
    case 2:
      return OVCL_DUMP_TYPE_AUDIO;
    default:
      return OVCL_DUMP_TYPE_BINARY;
  }
}

// Unlike the entry type, the prefix has no catch-all folder: kind 3 gives "binary/", but kind 4
// gives an empty prefix while dumpEntryType still calls it binary. Each prefix ends in a slash
// because callers append the lane folder directly.
std::string dumpFolder(uint32_t kind) {
  switch (kind) {
    case 1:
      return "state/";
    case 2:
      return "audio/";
    case 3:
      return "binary/";
    default:
      return "";
  }
}

namespace {

// Takes the stream's current position as the byte count, so the caller must seek to the end first;
// a position of 0 would drop the entry. An empty recording leaves no file in the dump, because the
// check comes before the dumper opens one.
void addEntry(Filum::Util::StateDumper& dumper, int32_t type, const std::string& name, const std::string& folder,
              cdsp_stream* stream) {
  uint32_t size = cdsp_stream_tell(stream);
  const uint8_t* data = cdsp_stream_data(stream);
  if (size == 0 || data == nullptr) return;
  Filum::Util::StateDumpFile* file = dumper.Open(type, name, folder);
  if (file == nullptr) return;
  file->stream->write(reinterpret_cast<const char*>(data), size);
  dumper.Close(file);
}

}  // namespace

// Copies one tap into the dump by way of a memory stream. The ops table supplies the engine calls
// for the lane's direction, so input and output lanes share this code. A tap without a name is
// skipped.
void dumpTap(Filum::Util::StateDumper& dumper, cdsp_engine* engine, int32_t owner, uint32_t tap,
             const std::string& folder, bool audioLogging, const TapOps& ops) {
  const char* name = ops.find(engine, owner, tap);
  if (name == nullptr || name[0] == '\0') return;
  // Taps whose flags carry bit 2 are dumped only while audio logging is on; taps without that bit
  // are dumped either way.
  if (!audioLogging && (ops.flags(engine, owner, tap) & 2) != 0) return;
  cdsp_stream stream{};
  if (cdsp_stream_open_memory(&stream, "wb") == nullptr) return;
  // Zero means the write succeeded. On failure nothing is added, but control still reaches the
  // close below, which releases the memory stream.
  if (ops.write(engine, owner, tap, &stream) == 0) {
    cdsp_stream_seek(&stream, 0, SEEK_END);
    uint32_t kind = ops.info(engine, owner, tap);
    // The kind decides both type and folder: for kind 2 and lane folder "input_7/" the entry is
    // audio under "audio/input_7/".
    addEntry(dumper, dumpEntryType(kind), name, dumpFolder(kind) + folder, &stream);
  }
  // Closed only after addEntry has copied the bytes, since the data pointer it reads belongs to
  // this stream.
  cdsp_stream_close(&stream);
}

// Same route as dumpTap, but the file name depends on the statistics kind alone and the entry is
// always binary, so no flags or tap info are asked for.
void dumpStats(Filum::Util::StateDumper& dumper, cdsp_engine* engine, uint32_t kind, int32_t owner,
               const std::string& folder) {
  const char* name = cdsp_stats_file_name(kind);
  if (name == nullptr || name[0] == '\0') return;
  cdsp_stream stream{};
  if (cdsp_stream_open_memory(&stream, "wb") == nullptr) return;
  if (cdsp_write_lane_stats(engine, kind, owner, &stream) == 0) {
    cdsp_stream_seek(&stream, 0, SEEK_END);
    addEntry(dumper, OVCL_DUMP_TYPE_BINARY, name, "binary/" + folder, &stream);
  }
  cdsp_stream_close(&stream);
}

// An input lane has taps 0 to 4 and an output lane only tap 0; DumpLanes walks the same numbers,
// so a tap added here must be added there too.
void DMDevice::SetAudioLogging(bool on) {
  if (hasInput_) {
    for (uint32_t tap = 0; tap <= 4; ++tap) {
      if (on) {
        cdsp_input_lane_start_audio_log(engine, input_.lane_id, tap, 60);
      } else {
        cdsp_input_lane_stop_audio_log(engine, input_.lane_id, tap);
      }
    }
  }
  if (hasOutput_) {
    if (on) {
      cdsp_output_lane_start_audio_log(engine, output_.lane_id, 0, 60);
    } else {
      cdsp_output_lane_stop_audio_log(engine, output_.lane_id, 0);
    }
  }
}

// Sides whose lane id is still negative are passed over, as there is no engine lane to ask. The
// lane id goes into the folder name, which keeps entries of several lanes apart within one dump.
void DMDevice::DumpLanes(Filum::Util::StateDumper& dumper) {
  bool logging = manager->AudioLogging();
  if (hasInput_ && input_.lane_id >= 0) {
    static const TapOps ops{&cdsp_input_lane_find_audio_log, &cdsp_input_lane_audio_log_flags,
                            &cdsp_input_lane_audio_log_info, &cdsp_input_lane_write_audio_log};
    std::string folder = "input_" + std::to_string(input_.lane_id) + "/";
    for (uint32_t tap = 0; tap <= 4; ++tap) dumpTap(dumper, engine, input_.lane_id, tap, folder, logging, ops);
    // Statistics kind 0 goes with input lanes, kind 1 with output lanes.
    dumpStats(dumper, engine, 0, input_.lane_id, folder);
  }
  if (hasOutput_ && output_.lane_id >= 0) {
    static const TapOps ops{&cdsp_output_lane_find_audio_log, &cdsp_output_lane_audio_log_flags,
                            &cdsp_output_lane_audio_log_info, &cdsp_output_lane_write_audio_log};
    std::string folder = "output_" + std::to_string(output_.lane_id) + "/";
    dumpTap(dumper, engine, output_.lane_id, 0, folder, logging, ops);
    dumpStats(dumper, engine, 1, output_.lane_id, folder);
  }
}

void DMDevice::StateDump(std::ostream& out, const std::string& indent, const std::string& step) {
  // Lane ids are printed unsigned, so a part without a lane, id -1, shows as 4294967295.
  auto lane = [](int32_t id) { return static_cast<uint32_t>(id); };
  const std::string deeper = indent + step;
  // A pair prints both parts under prefixed keys such as input_lane_id and returns; a single
  // device uses the plain keys below.
  if (hasInput_ && hasOutput_) {
    out << indent << "type: Input/Output device\n";
    out << indent << "instance: " << instance << "\n";
    out << indent << "guid: " << GetIdText() << "\n";
    out << indent << "input_format: " << input_.format << "\n";
    out << indent << "output_format: " << output_.format << "\n";
    out << indent << "ref_count: " << ref_count.load() << "\n";
    out << indent << "opened: " << (opened ? 1 : 0) << "\n";
    out << indent << "started: " << (started ? 1 : 0) << "\n";
    out << indent << "input_lane_id: " << lane(input_.lane_id) << "\n";
    out << indent << "output_lane_id: " << lane(output_.lane_id) << "\n";
    out << indent << "input_sample_rate: " << input_.sample_rate << "\n";
    out << indent << "output_sample_rate: " << output_.sample_rate << "\n";
    out << indent << "input SS device:\n";
    printSubSystemDevice(out, input_.entry, deeper, step);
    out << indent << "output SS device:\n";
    printSubSystemDevice(out, output_.entry, deeper, step);
    return;
  }
  // Exactly one side is expected from here on, so testing hasInput_ alone picks the part.
  const Part& part = hasInput_ ? input_ : output_;
  out << indent << (hasInput_ ? "type: Input device\n" : "type: Output device\n");
  out << indent << "instance: " << instance << "\n";
  out << indent << "guid: " << GetIdText() << "\n";
  out << indent << "format: " << part.format << "\n";
  out << indent << "ref_count: " << ref_count.load() << "\n";
  out << indent << "opened: " << (opened ? 1 : 0) << "\n";
  out << indent << "started: " << (started ? 1 : 0) << "\n";
  out << indent << "lane_id: " << lane(part.lane_id) << "\n";
  out << indent << "sample_rate: " << part.sample_rate << "\n";
  out << indent << "SS device:\n";
  printSubSystemDevice(out, part.entry, deeper, step);
}

}  // namespace OVCL

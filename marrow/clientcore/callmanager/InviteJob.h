// A re-INVITE job: the changes to the call's active local description, the codec tag that
// swaps the camera's codec, and the queue of jobs whose re-INVITE could not go out yet.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kst_loft {

// One change of the offer: a direction word replaces the line's direction, "TIAS" sets its
// bandwidth lines, any other attribute is set to the value. `media` is "audio", "video" or
// "content" (the line with the "content" attribute).
struct SdpMediaChange {
  std::string media;
  std::string attribute;
  std::string value;
  std::int32_t mediaIndex = 0;
  bool active = false;
};

// Codec tags: four characters, the first in the low byte.
constexpr std::uint32_t kCodecTagUndefined = 0x46444E55;  // "UNDF": no codec change
constexpr std::uint32_t kCodecTagVp8 = 0x3850564C;        // "LVP8"
constexpr std::uint32_t kCodecTagH264 = 0x34363248;       // "H264"

struct InviteJob {
  std::int32_t callId = -1;
  std::vector<SdpMediaChange> changes;
  std::uint32_t codecTag = kCodecTagUndefined;
};

// Drops the queued jobs the new one replaces: as many entries, and at the last one the same
// media, where the new job sets a direction there. Answers the number dropped.
std::size_t clearSupersededJobs(std::deque<InviteJob>& queue, const InviteJob& next);

}  // namespace kst_loft

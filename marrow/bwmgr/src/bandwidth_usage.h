/*
 * Normal is zero, so a value-initialized state means normal usage.
 */
#pragma once

namespace bwmgr::webrtc {

enum class BandwidthUsage : int { Normal = 0, Underusing = 1, Overusing = 2 };

}  // namespace bwmgr::webrtc

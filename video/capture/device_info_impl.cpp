/*
 * Answers capability queries from a map cached for one device at a time, and has
 * CreateCapabilityMap() rebuild it when another id is asked for. A query first checks the cached
 * id under a shared lock and takes apiLock_ exclusively only to rebuild. Switching back and forth
 * between two devices therefore rebuilds the map at each switch.
 */
#include "video/capture/device_info_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/system_wrappers/trace.h"

namespace webrtc::videocapturemodule {

// Call with apiLock_ held and a non-null id. An empty stored name means there is no usable map;
// otherwise letter case is ignored.
bool DeviceInfoImpl::mapIsFor(const char* id) const {
  return !lastUsedDeviceName_.empty() && lastUsedDeviceName_.size() == std::strlen(id) &&
         strncasecmp(lastUsedDeviceName_.c_str(), id, lastUsedDeviceName_.size()) == 0;
}

// Call without holding apiLock_, which is taken here first shared, then exclusively. The inner
// scope matters: the shared hold must end before the exclusive one is requested, or the thread
// would wait for itself.
bool DeviceInfoImpl::ensureMap(const char* id) {
  {
    std::shared_lock l(apiLock_);
    if (mapIsFor(id)) return true;
  }
  // Two threads may both rebuild here, one after the other.
  std::unique_lock l(apiLock_);
  // Checked again because another thread may have built the map for this id while this one waited.
  return mapIsFor(id) || CreateCapabilityMap(id) >= 0;
}

int32_t DeviceInfoImpl::NumberOfCapabilities(const char* id) {
  if (!id) return -1;
  {
    std::shared_lock l(apiLock_);
    if (mapIsFor(id)) return int32_t(captureCapabilities_.size());
  }
  std::unique_lock l(apiLock_);
  // Here the id is not checked again, so a thread that had to wait repeats the rebuild. The result
  // is the number of entries or -1.
  return CreateCapabilityMap(id);
}

int32_t DeviceInfoImpl::GetCapability(const char* id, uint32_t number, VideoCaptureCapability& capability) {
  if (!id) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "deviceUniqueIdUTF8 parameter not set in call to GetCapability");
    return -1;
  }
  if (!ensureMap(id)) return -1;
  std::shared_lock l(apiLock_);
  if (number >= captureCapabilities_.size()) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "deviceCapabilityNumber %d is invalid in call to GetCapability",
               int(number));
    return -1;
  }
  auto it = captureCapabilities_.find(int32_t(number));
  if (it == captureCapabilities_.end()) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to find capability number %d of %d possible", int(number),
               int(captureCapabilities_.size()));
    return -1;
  }
  capability = it->second;
  return 0;
}

// Reports failure for every device; the 0 only gives the output a defined value.
int32_t DeviceInfoImpl::GetOrientation(const char*, int32_t& orientation) {
  orientation = 0;
  return -1;
}

namespace {
// Differences are offered minus requested. For a height of 720, a best of 480 (-240) yields to
// 1080 (360), because anything not smaller beats a best that falls short. The other way round, 480
// does not replace 1080.
bool betterOrEqual(int32_t diff, int32_t bestDiff) {
  return (diff >= 0 && diff <= std::abs(bestDiff)) || (bestDiff < 0 && diff >= bestDiff);
}
}  // namespace

int32_t DeviceInfoImpl::GetBestMatchedCapability(const char* id, const VideoCaptureCapability& requested,
                                                 VideoCaptureCapability& resulting) {
  if (!id) return -1;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
             "Requested camera format: Width %d, Height %d, Frame rate %d, Color format %d", requested.width,
             requested.height, requested.maxFPS, int(requested.rawType));
  if (!ensureMap(id)) return -1;
  std::shared_lock l(apiLock_);

  // The best starts at zero in each dimension and is then compared by height, width, rate and raw
  // type in turn. Asked for 1280x720 at 30, the entries 640x480 at 30, 1280x720 at 15 and 1280x720
  // at 30 are each taken in turn, and the last one stays.
  int32_t bestIndex = -1, bestWidth = 0, bestHeight = 0, bestFps = 0;
  RawVideoType bestRawType = kVideoUnknown;
  int32_t bestCodecType = kCaptureCodecUncompressed;
  for (const auto& entry : captureCapabilities_) {
    // Named, not a structured binding: clang 14 cannot capture bindings in a lambda.
    const int32_t index = entry.first;
    const auto& c = entry.second;
    const int32_t dW = c.width - requested.width, dH = c.height - requested.height, dF = c.maxFPS - requested.maxFPS;
    const int32_t cW = bestWidth - requested.width, cH = bestHeight - requested.height, cF = bestFps - requested.maxFPS;
    auto takeAll = [&] {
      // An entry with another codec leaves the best untouched, even if its size fits better.
      if (c.codecType != requested.codecType) return;
      bestWidth = c.width;
      bestHeight = c.height;
      bestFps = c.maxFPS;
      bestRawType = c.rawType;
      bestCodecType = c.codecType;
      bestIndex = index;
    };
    if (!betterOrEqual(dH, cH)) continue;
    if (dH != cH) {
      takeAll();
      continue;
    }
    if (!betterOrEqual(dW, cW)) continue;
    if (dW != cW) {
      takeAll();
      continue;
    }
    // The rate rule has no absolute value: a rate above an already met one is not better.
    if (!((dF >= 0 && dF <= cF) || (cF < 0 && dF >= cF))) continue;
    if (cF != dF && cF < 0) {
      takeAll();
      continue;
    }
    // Size is equal here, and the best's rate equals this one or already meets the request, so the
    // raw type decides. Once the best has the requested type this no longer replaces it; until
    // then a later I420, YV12 or YUY2 entry may.
    if (bestRawType != requested.rawType && requested.rawType != kVideoUnknown &&
        (c.rawType == requested.rawType || c.rawType == kVideoI420 || c.rawType == kVideoYV12 ||
         c.rawType == kVideoYUY2)) {
      bestRawType = c.rawType;
      bestCodecType = c.codecType;
      bestIndex = index;
    }
    if (c.height == requested.height && c.width == requested.width && c.maxFPS >= requested.maxFPS &&
        c.codecType == requested.codecType && bestCodecType != requested.codecType) {
      bestCodecType = c.codecType;
      bestIndex = index;
    }
  }
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
             "Best camera format: Width %d, Height %d, Frame rate %d, Color format %d", bestWidth, bestHeight, bestFps,
             int(bestRawType));
  // Nothing was adopted, for instance because the map is empty; resulting is left as it was.
  if (bestIndex < 0) return -1;
  resulting = captureCapabilities_.at(bestIndex);
  return bestIndex;
}

}  // namespace webrtc::videocapturemodule

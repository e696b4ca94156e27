// The picture enhancement applied to captured I420 frames: a tone curve on the luma plane and a
// saturation scale on the chroma planes, in place over whole rows (the full stride), 32 or 16
// bytes a step. A plane whose stride suits neither width is left as it is.
#pragma once
#include <cstdint>

#include "common/kstconstants.h"
#include "video/video_frame.h"

namespace webrtc::videocapturemodule {

// The chroma factor that leaves a plane unchanged (factors are in sixteenths).
constexpr int32_t kChromaScaleUnity = 16;

enum class PlaneKernel { kNone, kSse, kAvx2 };

// The processor's flags, taken once at load for the whole plug-in.
using KST::CpuFeatures;
using KST::cpuFeatures;

// The kernel a plane of that stride gets on a processor with those features.
PlaneKernel lumaKernelFor(int stride, const CpuFeatures& cpu);
PlaneKernel chromaKernelFor(int stride, const CpuFeatures& cpu);

// The dispatchers: each plane by its own stride.
void enhanceLumaPlane(I420VideoFrame& frame);
void scaleChromaPlane(I420VideoFrame& frame, int32_t factor);

// The kernels: `rows` rows of `stride` bytes, the stride a multiple of their step.
void enhanceLumaPlaneSse(uint8_t* plane, int stride, int rows);
void enhanceLumaPlaneAvx2(uint8_t* plane, int stride, int rows);
void scaleChromaPlaneSse(uint8_t* plane, int stride, int rows, int32_t factor);
void scaleChromaPlaneAvx2(uint8_t* plane, int stride, int rows, int32_t factor);

}  // namespace webrtc::videocapturemodule

#include "audio/common_audio/fft4g.h"

#include <map>
#include <mutex>
#include <vector>

#include "dft/RealDft.h"

namespace {

// One read-only transform per length, kept until exit: callers use a handful of lengths, and
// a plan may serve every thread.
class SpecCache {
 public:
  ~SpecCache() {
    for (auto& [n, spec] : specs_) {
      if (spec != nullptr) realDftFreeSpec(spec);
    }
  }
  const RealDftSpec* For(std::size_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = specs_.find(n);
    if (it != specs_.end()) return it->second;
    RealDftSpec* spec = nullptr;
    if (realDftCreateSpec(&spec, static_cast<std::int32_t>(n), realDftNoScale, 2) != realDftOk) spec = nullptr;
    specs_.emplace(n, spec);
    return spec;
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, RealDftSpec*> specs_;
};

const RealDftSpec* SpecFor(std::size_t n) {
  static SpecCache cache;
  return cache.For(n);
}

std::uint8_t* WorkFor(const RealDftSpec* spec) {
  thread_local std::vector<std::uint8_t> work;
  std::int32_t size = 0;
  if (realDftGetBufferSize(spec, &size) != realDftOk || size < 0) return nullptr;
  // The size already includes the slack the kit needs to align the buffer itself.
  if (work.size() < static_cast<std::size_t>(size)) work.resize(static_cast<std::size_t>(size));
  return work.empty() ? nullptr : work.data();
}

}  // namespace

void rdft(std::size_t n, int isgn, float* a, std::size_t* ip, float* w) {
  if (n < 4 || (n & (n - 1)) != 0 || a == nullptr || w == nullptr) return;
  const RealDftSpec* spec = SpecFor(n);
  if (spec == nullptr) return;
  std::uint8_t* work = WorkFor(spec);
  if (ip != nullptr) ip[0] = n;  // marks the tables as set up
  // The kit's packed layout is [R0, R1, I1, ..., R(n/2)] with I the negative sine sum.
  if (isgn >= 0) {
    if (realDftForward(a, w, spec, work) != realDftOk) return;
    a[0] = w[0];
    a[1] = w[n - 1];
    for (std::size_t k = 1; k < n / 2; ++k) {
      a[2 * k] = w[2 * k - 1];
      a[2 * k + 1] = -w[2 * k];
    }
  } else {
    w[0] = a[0];
    w[n - 1] = a[1];
    for (std::size_t k = 1; k < n / 2; ++k) {
      w[2 * k - 1] = a[2 * k];
      w[2 * k] = -a[2 * k + 1];
    }
    if (realDftInverse(w, a, spec, work) != realDftOk) return;
    for (std::size_t i = 0; i < n; ++i) a[i] *= 0.5f;
  }
}

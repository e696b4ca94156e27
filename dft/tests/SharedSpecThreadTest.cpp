// One specification shared by several threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

// Four threads, each with its own work buffer and output, on one specification.
void checkSharedSpecification(int32_t N) {
  RealDftSpec* spec = nullptr;
  ASSERT_EQ(realDftCreateSpec(&spec, N, 1, 2), realDftOk);
  int32_t size = 0;
  ASSERT_EQ(realDftGetBufferSize(spec, &size), realDftOk);
  const auto x = dfttest::randomSignal(static_cast<size_t>(N), 11);
  std::vector<std::vector<float>> results(4, std::vector<float>(static_cast<size_t>(N)));
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&, out = r.data()] {
      std::vector<uint8_t> work(static_cast<size_t>(size));
      for (int i = 0; i < 20; ++i) realDftForward(x.data(), out, spec, work.data());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]) << N;
  realDftFreeSpec(spec);
}

TEST(TransformAccuracy, ThreadsShareOneSpecification) {
  // Even and odd factored, chirp over a factored and a power-of-two convolution, power of two.
  for (int32_t N : {320, 1575, 67, 106, 1024}) checkSharedSpecification(N);
}

}  // namespace

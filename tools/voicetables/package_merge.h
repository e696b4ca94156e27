// Length-limited prefix-code lengths by package-merge (the coin collector's solution).
#pragma once

#include <cstdint>
#include <vector>

namespace voicetables {

// Depths d_i in 0..max_depth minimising Σ weight_i · d_i with Σ 2^-d_i = trees (the symbols
// fill `trees` complete binary trees of depth max_depth at most). Needs
// trees ≤ count ≤ trees · 2^max_depth.
std::vector<uint32_t> PackageMerge(const std::vector<double>& weights, uint32_t max_depth, uint32_t trees);

}  // namespace voicetables

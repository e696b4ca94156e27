/*
 * Finds code lengths from the deepest level upward, pairing neighbours of the sorted list into
 * packages and merging these with one fresh coin per symbol. Items of all levels stay in one
 * growing vector and link by index, so reallocation cannot break a package. A symbol's depth is
 * the number of its coins within the cheapest items of the final list.
 */
#include "tools/voicetables/package_merge.h"

#include <algorithm>
#include <numeric>

namespace voicetables {

namespace {

struct Item {
  double weight;
  int symbol;  // -1 for a package
  int left, right;
};

void CountCoins(const std::vector<Item>& items, int at, std::vector<uint32_t>& depth) {
  const Item& item = items[at];
  if (item.symbol >= 0) {
    ++depth[item.symbol];
    return;
  }
  CountCoins(items, item.left, depth);
  CountCoins(items, item.right, depth);
}

}  // namespace

std::vector<uint32_t> PackageMerge(const std::vector<double>& weights, uint32_t max_depth, uint32_t trees) {
  const int count = static_cast<int>(weights.size());
  std::vector<uint32_t> depth(weights.size(), 0);
  if (max_depth == 0 || count <= static_cast<int>(trees)) return depth;
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return weights[a] < weights[b]; });

  std::vector<Item> items;
  std::vector<int> list;  // the current level's items, by weight
  for (uint32_t level = max_depth; level >= 1; --level) {
    // Packages of adjacent pairs from the deeper level, merged with a fresh set of coins.
    std::vector<int> packages;
    // The deepest level starts with an empty list and makes no packages; an odd heaviest item is
    // dropped.
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      items.push_back({items[list[i]].weight + items[list[i + 1]].weight, -1, list[i], list[i + 1]});
      packages.push_back(static_cast<int>(items.size() - 1));
    }
    std::vector<int> coins;
    for (int s : order) {
      items.push_back({weights[s], s, -1, -1});
      coins.push_back(static_cast<int>(items.size() - 1));
    }
    list.clear();
    // Both inputs must ascend in weight; on a tie the coin goes first.
    std::merge(coins.begin(), coins.end(), packages.begin(), packages.end(), std::back_inserter(list),
               [&](int a, int b) { return items[a].weight < items[b].weight; });
  }
  // Weights 1, 1, 2 with one tree and max_depth 2 take 4 items, giving depths 2, 2, 1.
  const size_t take = 2 * static_cast<size_t>(count - static_cast<int>(trees));
  for (size_t i = 0; i < take && i < list.size(); ++i) CountCoins(items, list[i], depth);
  return depth;
}

}  // namespace voicetables

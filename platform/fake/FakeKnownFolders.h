// Known folders under a test's own directory.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/KnownFolders.h"

namespace kst::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  // root must end with '/'; an empty root makes both queries fail.
  FakeKnownFolders(std::string lowRoot, std::string localRoot)
      : low_(std::move(lowRoot)), local_(std::move(localRoot)) {
    setKnownFolders(this);
  }
  ~FakeKnownFolders() override { setKnownFolders(nullptr); }
  std::string localAppDataLow() override { return answer(low_); }
  std::string localAppData() override { return answer(local_); }

 private:
  static std::string answer(const std::string& root) {
    if (root.empty()) throw std::runtime_error("known folder not found");
    return root;
  }
  std::string low_;
  std::string local_;
};

}  // namespace kst::platform

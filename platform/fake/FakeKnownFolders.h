// Known folders under a test's own directory.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/KnownFolders.h"

namespace kst::platform {

class FakeKnownFolders final : public KnownFolders {
 public:
  // root must end with '/'; an empty root makes its queries fail. Roaming data lies in the
  // local root unless given.
  FakeKnownFolders(std::string lowRoot, std::string localRoot, std::string roamingRoot = {})
      : low_(std::move(lowRoot)), local_(std::move(localRoot)), roaming_(roamingRoot.empty() ? local_ : roamingRoot) {
    setKnownFolders(this);
  }
  ~FakeKnownFolders() override { setKnownFolders(nullptr); }
  std::string localAppDataLow() override { return answer(low_); }
  std::string localAppData() override { return answer(local_); }
  std::string roamingAppData() override { return answer(roaming_); }

 private:
  static std::string answer(const std::string& root) {
    if (root.empty()) throw std::runtime_error("known folder not found");
    return root;
  }
  std::string low_;
  std::string local_;
  std::string roaming_;
};

}  // namespace kst::platform

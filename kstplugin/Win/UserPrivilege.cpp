// Administrator test and UAC settings.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "winUtils.h"

namespace {

constexpr std::array<std::string_view, 3> kAdministrationGroups = {"sudo", "wheel", "admin"};

}  // namespace

// User 0 counts as administrator whatever the groups. User 1000 in "users" and "wheel" gives 0, in
// "users" alone 1. Names are compared whole and case-sensitively.
std::int32_t privilegeStateFor(std::uint32_t effectiveUid, const std::vector<std::string>& groupNames) {
  if (effectiveUid == 0) return 0;
  const bool member = std::any_of(groupNames.begin(), groupNames.end(), [](const std::string& name) {
    return std::find(kAdministrationGroups.begin(), kAdministrationGroups.end(), name) !=
           kAdministrationGroups.end();
  });
  return member ? 0 : 1;
}

// A failing getgroups call returns the default-constructed result instead of a guess.
UserPrivilege queryUserPrivilege() {
  UserPrivilege privilege;
  const int count = getgroups(0, nullptr);
  if (count < 0) return privilege;
  // The extra element keeps the array non-empty when the process has no supplementary groups.
  std::vector<gid_t> ids(static_cast<std::size_t>(count) + 1);
  const int filled = getgroups(count, ids.data());
  if (filled < 0) return privilege;
  ids.resize(static_cast<std::size_t>(filled));
  // getgroups may leave out the effective group, so it is added; a duplicate does not change the
  // answer.
  ids.push_back(getegid());
  std::vector<std::string> names;
  std::vector<char> buffer(16384);
  for (gid_t id : ids) {
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      // The name is copied at once because it points into buffer, which the next lookup
      // overwrites.
      names.emplace_back(found->gr_name);
    }
  }
  privilege.state = privilegeStateFor(geteuid(), names);
  return privilege;
}

std::string_view privilegeText(std::int32_t state) {
  switch (state) {
    case 0: return "Admin";
    case 1: return "Standard";
    default: return "Unknown";
  }
}

std::string uacSettingsJson(const UacPolicy& policy) {
  // All four values or none: one missing value gives an empty object. A present value of 0 still
  // counts.
  if (!policy.elevationType || !policy.consentPromptBehaviorAdmin || !policy.consentPromptBehaviorUser ||
      !policy.enableLua) {
    return "{\n}\n";
  }
  const std::array<std::pair<std::string_view, std::uint32_t>, 4> members = {{
      {"ConsentPromptBehaviorAdmin", *policy.consentPromptBehaviorAdmin},
      {"ConsentPromptBehaviorUser", *policy.consentPromptBehaviorUser},
      {"EnableLUA", *policy.enableLua},
      {"ProcessElevationType", *policy.elevationType},
  }};
  std::string json = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    json += "    \"";
    json += members[i].first;
    // Numbers are written as quoted strings, for example "EnableLUA": "1".
    json += "\": \"" + std::to_string(members[i].second) + "\"";
    json += i + 1 < members.size() ? ",\n" : "\n";
  }
  json += "}\n";
  return json;
}

UacPolicy queryUacPolicy() { return {}; }

#include "WinRDCEventMapper.h"

#include <gtest/gtest.h>

namespace {

TEST(WinRDCEventMapper, MonitorIndexFollowsTheLastBackslash) {
  WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
  const std::pair<std::string, std::int32_t> cases[] = {
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}\\1", 1},
      {"screen\\a\\12", 12},
      {"", -1},
      {"no backslash", 0},
      {"trailing\\", 0},
      {"screen\\x1", 0},
      {"screen\\3rd", 3},
      {"screen\\-2", -2},
  };
  for (const auto& [id, index] : cases) {
    mapper.setMonitorFromDeviceId(id);
    EXPECT_EQ(mapper.monitorIndex(), index) << id;
  }
}

TEST(WinRDCEventMapper, StartingTheMonitorAgainRestartsIt) {
  WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
  EXPECT_FALSE(mapper.monitorRunning());
  mapper.registerBlockedKeysMessage(0);
  mapper.registerBlockedKeysMessage(0);
  EXPECT_TRUE(mapper.monitorRunning());
  EXPECT_EQ(mapper.monitorStarts(), 2);
  mapper.unregisterBlockedKeysMessage();
  EXPECT_FALSE(mapper.monitorRunning());
}

}  // namespace

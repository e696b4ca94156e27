// The engine's channels. A caller holds a channel by shared pointer for as long as it uses it,
// so a call racing DeleteChannel finds the live channel or none, never a freed one. Numbers are
// not reused while a channel lives and come round again only after 2^31 creations.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/voice_engine/channel.h"

namespace webrtc::voe {

class ChannelManager {
 public:
  explicit ChannelManager(int instanceId) : instanceId_(instanceId) {}
  // The new channel's number.
  int CreateChannel();
  std::shared_ptr<Channel> GetChannel(int channelId) const;
  std::vector<std::shared_ptr<Channel>> GetAllChannels() const;
  // False when no such channel lives.
  bool DeleteChannel(int channelId);
  void DestroyAllChannels();
  std::size_t NumOfChannels() const;

 private:
  const int instanceId_;
  mutable std::mutex mutex_;  // guards channels_ and nextId_
  std::map<int, std::shared_ptr<Channel>> channels_;
  int nextId_ = 0;
};

}  // namespace webrtc::voe

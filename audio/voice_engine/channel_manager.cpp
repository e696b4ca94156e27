/*
 * Numbers channels and hands them out by shared pointer from a map under one mutex. Deletion moves
 * the pointer out under the lock and lets go of it afterwards, so a channel's destructor, which
 * stops its RTCP thread, does not hold up other callers. If a caller still holds the channel, the
 * last holder destroys it.
 */
#include "audio/voice_engine/channel_manager.h"

#include <climits>

namespace webrtc::voe {

int ChannelManager::CreateChannel() {
  std::lock_guard lock(mutex_);
  while (channels_.count(nextId_)) nextId_ = nextId_ == INT_MAX ? 0 : nextId_ + 1;
  const int id = nextId_;
  // Wraps to 0 at INT_MAX, where adding one would overflow.
  nextId_ = nextId_ == INT_MAX ? 0 : nextId_ + 1;
  channels_.emplace(id, std::make_shared<Channel>(id, instanceId_));
  return id;
}

std::shared_ptr<Channel> ChannelManager::GetChannel(int channelId) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(channelId);
  return it == channels_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Channel>> ChannelManager::GetAllChannels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Channel>> out;
  for (const auto& [id, channel] : channels_) out.push_back(channel);
  return out;
}

bool ChannelManager::DeleteChannel(int channelId) {
  std::shared_ptr<Channel> doomed;  // let go outside the lock
  std::lock_guard lock(mutex_);
  auto it = channels_.find(channelId);
  if (it == channels_.end()) return false;
  doomed = std::move(it->second);
  channels_.erase(it);
  return true;
}

void ChannelManager::DestroyAllChannels() {
  // Declared before the lock, so destroyed after its release.
  std::map<int, std::shared_ptr<Channel>> doomed;
  std::lock_guard lock(mutex_);
  doomed.swap(channels_);
}

std::size_t ChannelManager::NumOfChannels() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

}  // namespace webrtc::voe

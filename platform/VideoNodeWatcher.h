// Arrivals and removals of camera nodes (video<N>) in a device folder, through inotify, on a
// thread of the watcher's own.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kst::platform {

class VideoNodeWatcher {
 public:
  // Called on the watcher's thread with true for a new node, false for one that went.
  using Callback = std::function<void(bool arrival)>;

  explicit VideoNodeWatcher(Callback callback);
  ~VideoNodeWatcher();
  VideoNodeWatcher(const VideoNodeWatcher&) = delete;
  VideoNodeWatcher& operator=(const VideoNodeWatcher&) = delete;

  // False when the folder cannot be watched. Once Stop returns no callback runs.
  bool Start(const std::string& folder = "/dev");
  void Stop();

 private:
  void run();

  Callback callback_;
  int inotify_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread's wait
  std::thread thread_;
};

}  // namespace kst::platform

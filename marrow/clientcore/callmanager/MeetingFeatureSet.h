// The meeting's feature flags: one boolean per key the service may name, all false until a
// list is applied. The SIP thread writes them; the browser thread reads single flags, so each
// flag is an atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kst_loft {

// The keys in the order an entry is tested against them.
inline constexpr std::array<std::string_view, 57> kMeetingFeatureKeys = {
    "tcp_presentation",
    "single_stream",
    "rtcp-mux",
    "force_turn",
    "kst_screen_codec",
    "enable_new_cpu_monitor",
    "rtx_video2",
    "fec_on_unique_ssrc",
    "enable_turn_tls2",
    "enable_mjpeg_linux",
    "win_h264_hw_accl_2",
    "enable_h264_capability_publish",
    "win_gpu_logging",
    "enable_camera_restart",
    "enable_mac_camera_caps",
    "mac_deferred_screen_capture_2",
    "mac_delta_screen_capture",
    "hw_cc_render_windows",
    "vi_bwmgr2",
    "vo_bwmgr2",
    "enable_win_screen_share_dd",
    "webrtc_frame_cropping",
    "join_flow_3_widget",
    "enable_win_screen_share_dd_complete",
    "tcp_bandwidth",
    "vo_rtx_new_nack_logic",
    "brisel_remote_desktop_control",
    "win_app_share_global_hooks",
    "ipv6_nat64",
    "prefer_ipv6",
    "max_freq_based_res_cap",
    "audio_device_auto_selection_blacklist",
    "x11_enable_network_monitor",
    "mac_enable_network_monitor",
    "win_enable_network_monitor",
    "monotonic_clock",
    "cache_audio_rtp_seq_ts",
    "label_automatic_device",
    "enable_disable_audio_engine",
    "deprefer_usb_on_thunderbolt",
    "log_fan_speed",
    "enable_screen_share_static_mode",
    "capturer_control_under_stream",
    "win_baseboard_manufacturer_model",
    "rtcp_xr",
    "video_vividness",
    "sharing_border_infobar",
    "force_mjpg_for_hd",
    "improved_temporal_scalability",
    "reduced_temporal_scalability_cpu",
    "i420scale_use_box_filter",
    "ostrel_client_win",
    "enable_wayland_screen_share",
    "enable_partner_media_routing",
    "force_partner_turn_server",
    "high_sierra_capture_resolution_adjust",
    "high_sierra_avf_capture",
};

class MeetingFeatureSet {
 public:
  static constexpr std::size_t kNone = kMeetingFeatureKeys.size();
  // The first key equal to the whole entry (case-sensitive), or kNone.
  static constexpr std::size_t indexOf(std::string_view entry) {
    for (std::size_t i = 0; i < kNone; ++i) {
      if (kMeetingFeatureKeys[i] == entry) return i;
    }
    return kNone;
  }

  bool has(std::string_view key) const;
  bool has(std::size_t index) const { return index < kNone && flags_[index].load(); }
  // Sets the key's flag; false for an entry that is no key.
  bool set(std::string_view key);
  void clear(std::string_view key);
  void clearFlags();
  // The names of the flags that are set, in table order.
  std::vector<std::string> enabled() const;

  // Whether a list was applied since the mark was last cleared.
  bool applied() const { return applied_.load(); }
  void setApplied(bool on) { applied_.store(on); }

  // The set replaced by the named keys (the mark untouched): for code that decides the
  // features itself rather than through a list from the page.
  MeetingFeatureSet& operator=(std::initializer_list<std::string_view> keys);
  MeetingFeatureSet& operator=(const std::vector<std::string>& keys);

 private:
  std::array<std::atomic<bool>, kNone> flags_{};
  std::atomic<bool> applied_{false};
};

}  // namespace kst_loft

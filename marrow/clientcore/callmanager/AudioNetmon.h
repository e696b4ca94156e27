// Watches the audio stream's loss both ways and says when what we hear or what we send has turned
// choppy: moving averages of the loss percentage against thresholds with hysteresis. Lives on
// the SIP thread.
#pragma once

#include <cstdint>

#include <pjmedia/audiodev.h>

#include "video/include/video/codec_helpers.h"

namespace kst_loft {

class AudioNetmon {
 public:
  AudioNetmon();
  // Thresholds in percent; time constants in statistics samples (halved into the ring length).
  int configure(unsigned rxLoss, unsigned rxTau, unsigned txLoss, unsigned txTau);
  // True when the receive or the send state has just turned bad.
  bool check(const pjmedia_aud_dev_stats& stat);

  bool enabled() const { return enabled_; }
  bool rxEvent() const { return rxEvent_; }
  bool txEvent() const { return txEvent_; }
  bool rxBad() const { return rxBad_; }
  bool txBad() const { return txBad_; }
  unsigned rxAverage() const { return rxAverage_; }
  unsigned txAverage() const { return txAverage_; }
  unsigned rxLength() const { return movAvgRxLoss_.window(); }
  unsigned txLength() const { return movAvgTxLoss_.window(); }

  // The send sample of one statistics interval: lost share of the packets sent, 0..100.
  static unsigned sendLossPercent(const pjmedia_aud_dev_stats& now, const pjmedia_aud_dev_stats& before);

 private:
  bool enabled_ = false;
  unsigned rxThreshold_ = 0;
  unsigned txThreshold_ = 0;
  MovingAverage<unsigned long long> movAvgRxLoss_;
  MovingAverage<unsigned long long> movAvgTxLoss_;
  unsigned rxAverage_ = 0;
  unsigned txAverage_ = 0;
  bool rxBad_ = false, txBad_ = false;
  bool rxEvent_ = false, txEvent_ = false;
  pjmedia_aud_dev_stats previous_{};
};

}  // namespace kst_loft

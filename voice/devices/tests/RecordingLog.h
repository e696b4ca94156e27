// Keeps every line logged, for tests that read what a device said.
#pragma once

#include <string>
#include <vector>

#include "Filum/Util/Log.h"

namespace OVCL {

// Copies each record's id, level and text into a plain vector as it arrives, which Has then
// searches in order for an exact id and a piece of the text.
class RecordingLog : public Filum::Util::LogFrontend {
 public:
  struct Line {
    std::string id;
    int32_t level;
    std::string text;
  };
  RecordingLog() : LogFrontend("devices", nullptr, 1) {}
  void Enqueue(Filum::Util::LogRecord* record) override {
    lines.push_back({record->messageId, record->level, record->Text()});
    // The record belongs to this override once enqueued, so it is freed after copying.
    delete record;
  }
  bool Has(const std::string& id, const std::string& textPart = "") const {
    for (const auto& l : lines) {
      if (l.id == id && l.text.find(textPart) != std::string::npos) return true;
    }
    return false;
  }
  bool HasText(const std::string& textPart) const { return Has("", textPart); }
  std::vector<Line> lines;
};

}  // namespace OVCL

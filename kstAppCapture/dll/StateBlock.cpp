/*
 * Creates or opens a small named memory block and its mutex by the names in the shared record,
 * then reads and writes two values there. Setters take effect only after open() has succeeded and
 * pass through locked(), while getters read atomically without the mutex. A creating open()
 * publishes fresh names, by which isStale() tells other processes to open again.
 */
#include "kstAppCapture/dll/StateBlock.h"

#include <atomic>

#include "kstAppCapture/dll/SharedSection.h"

namespace kst::appcapture {
namespace {

// Stops at the array's end too, so an unterminated name is not read past it; units from 0x80 up
// become '?'.
std::string narrow(const char16_t (&name)[kSharedNameLength]) {
  std::string text;
  for (std::size_t i = 0; i < kSharedNameLength && name[i] != u'\0'; ++i)
    text.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
  return text;
}

void widen(char16_t (&to)[kSharedNameLength], const std::string& from) {
  std::size_t n = 0;
  // The cast keeps a byte like 0xE9 at 0x00E9 even where char is signed; n + 1 leaves room for the
  // terminator.
  for (; n + 1 < kSharedNameLength && n < from.size(); ++n) to[n] = static_cast<unsigned char>(from[n]);
  to[n] = u'\0';
}

// An abandoned mutex counts as held, so locked() writes and releases it as usual.
bool obtained(platform::WaitResult result) {
  return result == platform::WaitResult::signaled || result == platform::WaitResult::abandoned;
}

}  // namespace

template <typename Write>
void StateBlock::locked(Write write) {
  if (!view_ || !mutex_ || !obtained(mutex_->wait(kStateBlockWaitMs))) return;
  write();
  mutex_->release();
}

bool StateBlock::open(int mode) {
  close();
  HookSharedData* shared = sharedData();
  if (!shared) return false;
  platform::NamedObjects& named = platform::namedObjects();
  if (mode == 0) {
    const std::string mappingName = platform::newGuidName(), mutexName = platform::newGuidName();
    if (mappingName.empty() || mutexName.empty()) return false;
    widen(shared->stateMappingName, mappingName);
    widen(shared->stateMutexName, mutexName);
    mapping_ = named.createMapping(mappingName, sizeof(HookStateBlock));
    if (!mapping_) return false;
    mutex_ = named.createMutex(mutexName);
  } else {
    const std::string mappingName = narrow(shared->stateMappingName), mutexName = narrow(shared->stateMutexName);
    if (mode == 1 && (mappingName.empty() || mutexName.empty())) return false;
    mapping_ = named.openMapping(mappingName, platform::MappingAccess::readWrite);
    if (!mapping_) return false;
    mutex_ = named.openMutex(mutexName);
  }
  if (!mutex_) return false;
  // A failure here leaves view_ null, so setters do nothing and getters return 0.
  if (mapping_->bytes().size() < sizeof(HookStateBlock) || !mapping_->writable()) return false;
  view_ = reinterpret_cast<HookStateBlock*>(mapping_->bytes().data());
  // A busy mutex does not fail the open; the state just keeps its value.
  locked([this] { std::atomic_ref(view_->state).store(1); });
  openedMappingName_ = narrow(shared->stateMappingName);
  openedMutexName_ = narrow(shared->stateMutexName);
  opened_ = true;
  return true;
}

void StateBlock::setState(std::uint8_t value) {
  locked([&] { std::atomic_ref(view_->state).store(value); });
}

void StateBlock::setPingStamp(std::uint32_t stamp) {
  locked([&] { std::atomic_ref(view_->pingStamp).store(stamp); });
}

// With "{A}" opened and "{B}" now in the record, this is true until open() runs again.
bool StateBlock::isStale() const {
  const HookSharedData* shared = sharedData();
  return !opened_ || !shared || narrow(shared->stateMappingName) != openedMappingName_;
}

std::uint8_t StateBlock::state() const {
  return view_ ? std::atomic_ref(view_->state).load() : 0;
}

std::uint32_t StateBlock::pingStamp() const {
  return view_ ? std::atomic_ref(view_->pingStamp).load() : 0;
}

void StateBlock::close() {
  mutex_.reset();
  // Cleared first because it points into mapping_.
  view_ = nullptr;
  mapping_.reset();
}

StateBlock& stateBlock() {
  static StateBlock block;
  return block;
}

}  // namespace kst::appcapture

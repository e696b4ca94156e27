/*
 * Stores typed values under string keys, nests maps as values, and converts the whole tree to and
 * from packets and text. Writing puts a type id before each value; reading looks that id up in a
 * registry of factories, creates an empty value and lets it read itself. Nested maps re-enter
 * MetaData::read through ReadValue, with a per-thread counter bounding the depth. The path methods
 * walk the same tree by keys, and equality compares the text form.
 */
#include "voice/client/MetaData.h"

#include <sstream>
#include <stdexcept>

namespace OVCLPrivate {

namespace MetaDataImpl {

namespace {
// Depth of the map being read on this thread; bounds the recursion of nested maps.
thread_local int readDepth = 0;

// The check comes before the increment: when the constructor throws, the destructor does not run,
// so the counter stays balanced.
struct DepthGuard {
  DepthGuard() {
    if (readDepth >= MetaData::kMaxDepth) throw Packet::InvalidField("MetaData nested too deep");
    ++readDepth;
  }
  ~DepthGuard() { --readDepth; }
};

// Each overload must use the same encoding as the ReadValue for its type, since the packet carries
// only the type id and no length for the value.
void WriteValue(Packet::Packet& p, bool v) { p.WriteBit(v); }
void WriteValue(Packet::Packet& p, char v) { p.WriteUInt8(static_cast<uint8_t>(v)); }
void WriteValue(Packet::Packet& p, unsigned char v) { p.WriteUInt8(v); }
void WriteValue(Packet::Packet& p, short v) { p.WriteInt16(v); }
void WriteValue(Packet::Packet& p, unsigned short v) { p.WriteUInt16(v); }
void WriteValue(Packet::Packet& p, int v) { p.WriteInt32(v); }
void WriteValue(Packet::Packet& p, unsigned int v) { p.WriteVarLength(v); }
void WriteValue(Packet::Packet& p, unsigned long long v) { p.WriteVarUInt64(v); }
void WriteValue(Packet::Packet& p, const std::string& v) { p.WriteString(v); }
void WriteValue(Packet::Packet& p, float v) { p.WriteFloat(v); }
void WriteValue(Packet::Packet& p, const MetaData& v) { v.write(p); }

// Signed types are read as unsigned bits and cast back, so a short of -1 travels as 65535 and
// returns as -1.
void ReadValue(Packet::Packet& p, bool& v) { v = p.ReadBit(); }
void ReadValue(Packet::Packet& p, char& v) { v = static_cast<char>(p.ReadUInt8()); }
void ReadValue(Packet::Packet& p, unsigned char& v) { v = p.ReadUInt8(); }
void ReadValue(Packet::Packet& p, short& v) { v = static_cast<short>(p.ReadUInt16()); }
void ReadValue(Packet::Packet& p, unsigned short& v) { v = p.ReadUInt16(); }
void ReadValue(Packet::Packet& p, int& v) { v = static_cast<int>(p.ReadUInt32()); }
void ReadValue(Packet::Packet& p, unsigned int& v) { v = p.ReadVarLength(); }
void ReadValue(Packet::Packet& p, unsigned long long& v) { v = p.ReadVarUInt64(); }
void ReadValue(Packet::Packet& p, std::string& v) { v = p.ReadString(); }
void ReadValue(Packet::Packet& p, float& v) { v = p.ReadFloat(); }
void ReadValue(Packet::Packet& p, MetaData& v) { v.read(p); }

// Fallback for types that stream as they are. The overloads below win for an exact match and keep
// one-byte values from being printed as characters.
template <typename T>
void TextValue(std::ostream& o, const T& v, const std::string&) { o << v; }
void TextValue(std::ostream& o, bool v, const std::string&) { o << (v ? 1 : 0); }
// Going through signed char gives the same text whether char is signed or not: the byte 200 prints
// as -56.
void TextValue(std::ostream& o, char v, const std::string&) { o << static_cast<int>(static_cast<signed char>(v)); }
void TextValue(std::ostream& o, unsigned char v, const std::string&) { o << static_cast<unsigned>(v); }
void TextValue(std::ostream& o, const MetaData& v, const std::string& prefix) { o << "\n" << v.toString(prefix); }

using Registry = std::map<int32_t, std::unique_ptr<ValueFactory>>;

// The fold expression emplaces one factory per type. emplace keeps the first entry, so two types
// sharing a kId would lose the second.
template <typename... T>
Registry MakeRegistry() {
  Registry registry;
  (registry.emplace(TypeInfo<T>::kId, std::make_unique<ConcreteValueFactory<T>>()), ...);
  return registry;
}

// Built once, on first use. A type missing from this list can still be written, but read rejects
// its id.
const Registry& Factories() {
  static const Registry registry =
      MakeRegistry<MetaData, bool, char, unsigned char, short, unsigned short, int, unsigned int,
                   unsigned long long, std::string, float>();
  return registry;
}
}  // namespace

template <typename T>
void ConcreteValue<T>::write(Packet::Packet& packet) const {
  WriteValue(packet, value);
}

template <typename T>
void ConcreteValue<T>::read(Packet::Packet& packet) {
  ReadValue(packet, value);
}

template <typename T>
std::string ConcreteValue<T>::toString(const std::string& prefix) const {
  std::ostringstream text;
  text << '<' << TypeInfo<T>::kName << '>';
  TextValue(text, value, prefix);
  // A nested map's lines end themselves.
  if constexpr (!std::is_same_v<T, MetaData>) text << '\n';
  return text.str();
}

// Null for an unregistered id; MetaData::read turns that into InvalidField.
std::unique_ptr<Value> createValue(int32_t typeId) {
  const Registry& registry = Factories();
  auto found = registry.find(typeId);
  if (found == registry.end()) return nullptr;
  return found->second->create();
}

}  // namespace MetaDataImpl

using MetaDataImpl::ConcreteValue;

MetaData::MetaData(const MetaData& other) {
  for (const auto& [key, value] : other.entries_) entries_.emplace(key, value->clone());
}

// Clones before touching entries_, so a failed clone leaves this map unchanged, and assigning one
// of the map's own nested children works.
MetaData& MetaData::operator=(const MetaData& other) {
  if (this == &other) return *this;
  MetaData copy(other);
  entries_ = std::move(copy.entries_);
  return *this;
}

// Layout: entry count, then key, type id and value for each entry. MetaData::read depends on this
// order.
void MetaData::write(Packet::Packet& packet) const {
  packet.WriteVarLength(static_cast<uint32_t>(entries_.size()));
  for (const auto& [key, value] : entries_) {
    packet.WriteString(key);
    packet.WriteVarLength(static_cast<uint32_t>(value->typeId));
    value->write(packet);
  }
}

// The depth guard comes before clear, so a map refused for its depth keeps its entries. A later
// failure leaves the entries read so far. When a key repeats, the last value wins.
void MetaData::read(Packet::Packet& packet) {
  MetaDataImpl::DepthGuard depth;
  clear();
  uint32_t count = packet.ReadVarLength();
  for (uint32_t i = 0; i < count; ++i) {
    std::string key = packet.ReadString();
    uint32_t typeId = packet.ReadVarLength();
    // An id above INT32_MAX would turn negative in the cast, so it is refused before the lookup.
    std::unique_ptr<MetaDataImpl::Value> value =
        typeId > INT32_MAX ? nullptr : MetaDataImpl::createValue(static_cast<int32_t>(typeId));
    if (!value) throw Packet::InvalidField("type_id");
    value->read(packet);
    entries_[key] = std::move(value);
  }
}

// Gives one line per entry with its full dotted path. If "a" holds a map whose "b" is the int 5,
// the lines start with "a : " and "a.b : ", and the second ends in 5.
std::string MetaData::toString(const std::string& prefix) const {
  std::string text;
  for (const auto& [key, value] : entries_) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    text += path + " : " + value->toString(path);
  }
  return text;
}

// Creates an empty map for a missing key, but throws rather than replace a value of another type.
MetaData& MetaData::child(const std::string& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    found = entries_.emplace(key, std::make_unique<ConcreteValue<MetaData>>()).first;
  }
  auto* nested = dynamic_cast<ConcreteValue<MetaData>*>(found->second.get());
  if (nested == nullptr) throw std::runtime_error("MetaData key holds a value of another type");
  return nested->value;
}

MetaData* MetaData::findChild(const std::string& key) {
  return const_cast<MetaData*>(static_cast<const MetaData*>(this)->findChild(key));
}

// Null both for a missing key and for a value that is not a map; use find to tell them apart.
const MetaData* MetaData::findChild(const std::string& key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  auto* nested = dynamic_cast<const ConcreteValue<MetaData>*>(found->second.get());
  return nested != nullptr ? &nested->value : nullptr;
}

void MetaData::setMetaData(const std::string& key, const MetaData& map) {
  put(key, std::make_unique<ConcreteValue<MetaData>>(map));
}

void MetaData::put(const std::string& key, std::unique_ptr<MetaDataImpl::Value> value) {
  entries_[key] = std::move(value);
}

// Only a trailing empty part is dropped: "a.b." gives "a" and "b", while "a..b" gives "a", an
// empty key and "b". An empty path gives no keys.
std::vector<std::string> MetaData::splitPath(const std::string& path) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) {
      if (start < path.size()) keys.push_back(path.substr(start));
      return keys;
    }
    keys.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Missing levels are created on the way. A level of another type throws, and by then nothing has
// been created, since below a new level everything is new. An empty path stores into this map.
void MetaData::setMetaDataAt(const std::string& path, const std::string& key, const MetaData& map) {
  MetaData* level = this;
  for (const std::string& part : splitPath(path)) level = &level->child(part);
  level->setMetaData(key, map);
}

const MetaData* MetaData::findPath(const std::vector<std::string>& keys) const {
  const MetaData* level = this;
  for (const std::string& key : keys) {
    level = level->findChild(key);
    if (level == nullptr) return nullptr;
  }
  return level;
}

// The keys before the last must lead through maps, but the last may hold a value of any type. An
// empty list is false here, although findPath returns this map for it.
bool MetaData::hasPath(const std::vector<std::string>& keys) const {
  if (keys.empty()) return false;
  const MetaData* parent = findPath(std::vector<std::string>(keys.begin(), keys.end() - 1));
  return parent != nullptr && parent->find(keys.back()) != nullptr;
}

const MetaDataImpl::Value* MetaData::find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.get();
}

bool MetaData::operator==(const MetaData& other) const {
  return toString({}) == other.toString({});
}

// The member templates are defined only in this file, so these instantiations let other files link
// to them. A new value type needs a line here, a place in Factories and its WriteValue and
// ReadValue.
template class MetaDataImpl::ConcreteValue<MetaData>;
template class MetaDataImpl::ConcreteValue<bool>;
template class MetaDataImpl::ConcreteValue<char>;
template class MetaDataImpl::ConcreteValue<unsigned char>;
template class MetaDataImpl::ConcreteValue<short>;
template class MetaDataImpl::ConcreteValue<unsigned short>;
template class MetaDataImpl::ConcreteValue<int>;
template class MetaDataImpl::ConcreteValue<unsigned int>;
template class MetaDataImpl::ConcreteValue<unsigned long long>;
template class MetaDataImpl::ConcreteValue<std::string>;
template class MetaDataImpl::ConcreteValue<float>;

}  // namespace OVCLPrivate

// A self-describing map from text keys to typed values that audio packets may carry.
// Each value travels with a numeric type id, and a registry of factories rebuilds values
// whose types a receiver learns only from the wire.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "voice/protocol/Packet.h"

namespace OVCLPrivate {

class MetaData;

namespace MetaDataImpl {

class Value {
 public:
  explicit Value(int32_t typeId) : typeId(typeId) {}
  virtual ~Value() = default;
  virtual std::unique_ptr<Value> clone() const = 0;
  virtual void write(Packet::Packet& packet) const = 0;
  virtual void read(Packet::Packet& packet) = 0;
  virtual std::string toString(const std::string& prefix) const = 0;

  int32_t typeId;
};

template <typename T>
struct TypeInfo;

template <typename T>
class ConcreteValue : public Value {
 public:
  ConcreteValue() : Value(TypeInfo<T>::kId), value() {}
  explicit ConcreteValue(T v) : Value(TypeInfo<T>::kId), value(std::move(v)) {}
  std::unique_ptr<Value> clone() const override { return std::make_unique<ConcreteValue<T>>(value); }
  void write(Packet::Packet& packet) const override;
  void read(Packet::Packet& packet) override;
  std::string toString(const std::string& prefix) const override;

  T value;
};

class ValueFactory {
 public:
  explicit ValueFactory(int32_t typeId) : typeId(typeId) {}
  virtual ~ValueFactory() = default;
  virtual std::unique_ptr<Value> create() const = 0;

  int32_t typeId;
};

template <typename T>
class ConcreteValueFactory : public ValueFactory {
 public:
  ConcreteValueFactory() : ValueFactory(TypeInfo<T>::kId) {}
  std::unique_ptr<Value> create() const override { return std::make_unique<ConcreteValue<T>>(); }
};

// A new default value of the type, none for an unknown id.
std::unique_ptr<Value> createValue(int32_t typeId);

}  // namespace MetaDataImpl

class MetaData {
 public:
  // Received maps nest at most this deep (the outermost map is level 1).
  static constexpr int kMaxDepth = 16;

  MetaData() = default;
  MetaData(const MetaData& other);
  MetaData& operator=(const MetaData& other);
  MetaData(MetaData&&) noexcept = default;
  MetaData& operator=(MetaData&&) noexcept = default;
  ~MetaData() = default;

  void write(Packet::Packet& packet) const;
  void read(Packet::Packet& packet);
  void clear() { entries_.clear(); }
  // "path : <type>value" lines in key order; the path is prefix.key, or key alone.
  std::string toString(const std::string& prefix) const;

  // The nested map under key, made empty when absent; throws std::exception when the key
  // holds a value of another type.
  MetaData& child(const std::string& key);
  MetaData* findChild(const std::string& key);
  const MetaData* findChild(const std::string& key) const;
  void setMetaData(const std::string& key, const MetaData& map);
  void put(const std::string& key, std::unique_ptr<MetaDataImpl::Value> value);
  template <typename T>
    requires(!std::is_convertible_v<T, std::unique_ptr<MetaDataImpl::Value>>)
  void put(const std::string& key, T value) {
    put(key, std::make_unique<MetaDataImpl::ConcreteValue<T>>(std::move(value)));
  }

  // Splits at every full stop; empty keys stay except a last one.
  static std::vector<std::string> splitPath(const std::string& path);
  void setMetaDataAt(const std::string& path, const std::string& key, const MetaData& map);
  const MetaData* findPath(const std::vector<std::string>& keys) const;
  bool hasPath(const std::vector<std::string>& keys) const;

  const MetaDataImpl::Value* find(const std::string& key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const MetaData& other) const;

 private:
  std::map<std::string, std::unique_ptr<MetaDataImpl::Value>> entries_;
};

namespace MetaDataImpl {
#define OVCL_METADATA_TYPE(T, id, text) \
  template <>                           \
  struct TypeInfo<T> {                  \
    static constexpr int32_t kId = id;  \
    static constexpr const char* kName = text; \
  };
OVCL_METADATA_TYPE(MetaData, 0, "MetaData")
OVCL_METADATA_TYPE(bool, 1, "bool")
OVCL_METADATA_TYPE(char, 2, "char")
OVCL_METADATA_TYPE(unsigned char, 3, "unsigned char")
OVCL_METADATA_TYPE(short, 4, "short")
OVCL_METADATA_TYPE(unsigned short, 5, "unsigned short")
OVCL_METADATA_TYPE(int, 6, "int")
OVCL_METADATA_TYPE(unsigned int, 7, "unsigned int")
OVCL_METADATA_TYPE(unsigned long long, 9, "unsigned long long")
OVCL_METADATA_TYPE(std::string, 10, "std::string")
OVCL_METADATA_TYPE(float, 11, "float")
#undef OVCL_METADATA_TYPE
}  // namespace MetaDataImpl

}  // namespace OVCLPrivate

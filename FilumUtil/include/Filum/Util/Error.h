// Error values of the voice library: a category, a number, an optional payload, an optional
// cause chain and the place that raised it. Nothing in the library throws; failures travel
// as these values through the thread's last error (ThreadError.h).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>

namespace Filum::Util {

// Defines the value that carries a failure and the categories that give its number a meaning. An
// Error holds a category pointer, a code, a payload in an Any slot and a link to its cause; the
// category turns the code into text and says whether payloads take part in comparison. Categories
// that register their codes keep a table from code to symbol and description, filled through
// RegisterCode and read by Message and CodeName. Errors refer to their category by pointer, so a
// category has to outlive the errors made with it.
class Error;

// Owning slot for one value of any type; copying clones the value.
class Any {
 public:
  // The type-erased face of a stored value: Any holds only a pointer to this base, and the virtual
  // calls reach the typed Storage behind it.
  class Parent {
   public:
    explicit Parent(const std::type_info* type) : type_(type) {}
    virtual ~Parent() = default;
    // 0 when the other holder stores the same type, -1 otherwise.
    virtual int Compare(const Parent& other) const = 0;
    virtual Parent* Clone() const = 0;
    virtual std::pair<const std::type_info*, const void*> TypedAddress() const = 0;
    virtual const void* Address() const = 0;
    const std::type_info* Type() const { return type_; }

   private:
    // Points at a typeid object, which lives as long as the program, so nothing here owns or frees
    // it.
    const std::type_info* type_;
  };

  template <typename T>
  class Storage : public Parent {
   public:
    explicit Storage(const T& value) : Parent(&typeid(T)), value_(value) {}
    // Looks at the types only, so stored ints 1 and 2 compare as 0. A category that needs the
    // values compared has to override ComparePayload.
    int Compare(const Parent& other) const override { return *other.Type() == typeid(T) ? 0 : -1; }
    Parent* Clone() const override { return new Storage<T>(value_); }
    std::pair<const std::type_info*, const void*> TypedAddress() const override { return {Type(), &value_}; }
    const void* Address() const override { return &value_; }

   private:
    T value_;
  };

  constexpr Any() noexcept = default;
  template <typename T>
  static Any Of(const T& value) {
    Any any;
    any.holder_ = new Storage<T>(value);
    return any;
  }
  // Cloning gives each slot its own holder; sharing the pointer would make two destructors release
  // the same one.
  Any(const Any& other) : holder_(other.holder_ ? other.holder_->Clone() : nullptr) {}
  Any& operator=(const Any& other) {
    Assign(other);
    return *this;
  }
  ~Any() { Release(); }

  void Assign(const Any& source);
  void Release();
  // Exchanges the holder pointers without cloning, which is why it cannot fail.
  void Swap(Any& other) noexcept { std::swap(holder_, other.holder_); }
  bool Empty() const { return holder_ == nullptr; }
  const Parent* Holder() const { return holder_; }

  // The stored value when it has type T, else null.
  template <typename T>
  const T* Get() const {
    // The match is exact, with no conversions: a slot filled from an int gives null when asked for
    // a long. This test is also what makes the cast from the untyped address below valid. The
    // result points into the holder, so it must not be used after the slot is released or
    // destroyed.
    if (holder_ == nullptr || *holder_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(holder_->Address());
  }

 private:
  Parent* holder_ = nullptr;
};

// Copying is disabled because errors identify their category by address; a copy would be a
// different category to them.
class ErrorCategory {
 public:
  ErrorCategory(std::string name, bool comparesPayload) : name_(std::move(name)), comparesPayload_(comparesPayload) {}
  virtual ~ErrorCategory() = default;
  ErrorCategory(const ErrorCategory&) = delete;
  ErrorCategory& operator=(const ErrorCategory&) = delete;

  virtual std::string Message(const Error& error) const = 0;
  virtual std::string Detail(const Error& error) const { return {}; }
  virtual std::string CodeName(const Error& error) const = 0;
  virtual std::string CodeString(const Error& error) const;
  // The default treats all payloads as equal; a category constructed with comparesPayload true
  // should override it.
  virtual int ComparePayload(const Error& a, const Error& b) const { return 0; }

  std::string GetName() const { return name_; }
  bool ComparesPayload() const { return comparesPayload_; }

  // Hands the category to the library-wide registry, which deletes it at shutdown.
  static void Register(ErrorCategory* category);

 private:
  std::string name_;
  bool comparesPayload_;
};

class Error {
 public:
  // Being constexpr, it lets a static Error be initialised before any dynamic initialiser runs.
  // The result has no category and code 0.
  constexpr Error() noexcept = default;
  Error(const ErrorCategory* category, int32_t code, const Any& payload = Any(), const Error* cause = nullptr,
        const char* file = nullptr, uint32_t line = 0);
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error();

  void Swap(Error& other) noexcept;

  const ErrorCategory* Category() const { return category_; }
  int32_t Code() const { return code_; }
  const Any& Payload() const { return payload_; }
  const Error* Cause() const { return cause_; }
  const char* File() const { return file_; }
  uint32_t Line() const { return line_; }

  bool operator==(const Error& other) const;
  bool operator!=(const Error& other) const { return !(*this == other); }

  std::string CategoryName() const;
  std::string Message() const;
  std::string CodeText(bool withNumber) const;
  void Print(std::ostream& out, const std::string& indent, const std::string& step, bool withCauses) const;
  std::string ToString() const;
  std::string ToString(bool withLocation, bool withCauses) const;

  // The calling thread's last error (ThreadError.h).
  static Error FromThreadError();

 private:
  void PrintLocation(std::ostream& out) const;

  const ErrorCategory* category_ = nullptr;
  int32_t code_ = 0;
  Any payload_;
  // A pointer because a class cannot contain itself; null ends the chain.
  Error* cause_ = nullptr;
  const char* file_ = nullptr;
  uint32_t line_ = 0;
};

int ComparePayload(const Error& a, const Error& b);
std::ostream& operator<<(std::ostream& out, const Error& error);

// T serves only as a tag, giving each error family a distinct base class.
template <class T>
class ErrorCategoryImpl : public ErrorCategory {
 public:
  using ErrorCategory::ErrorCategory;
};

// A category whose codes, symbols and texts are registered while the library starts.
template <class T>
class RegisteredErrorCategoryImpl : public ErrorCategoryImpl<T> {
 public:
  using ErrorCategoryImpl<T>::ErrorCategoryImpl;

  // Keeps the finished Error beside its texts, so registering a code again can hand back the first
  // one.
  struct CodeEntry {
    Error error;
    std::string symbol;
    std::string description;
  };

  // A code missing from the table still gives usable text: 99 in a category named "Util" reads
  // "Unknown Util error (99)", and CodeName gives "Unknown(99)".
  std::string Message(const Error& error) const override {
    auto it = table_.find(error.Code());
    if (it != table_.end()) return it->second.description;
    return "Unknown " + this->GetName() + " error (" + std::to_string(error.Code()) + ")";
  }
  std::string CodeName(const Error& error) const override {
    auto it = table_.find(error.Code());
    if (it != table_.end()) return it->second.symbol;
    return "Unknown(" + std::to_string(error.Code()) + ")";
  }

  Error RegisterCode(int32_t code, const std::string& symbol, const std::string& description);

 private:
  // No lock guards the table, so registration must be over before several threads look codes up.
  std::map<int32_t, CodeEntry> table_;
};

// Writes the duplicate-registration diagnostic to the standard error stream.
void ReportDuplicateCode(const std::string& category, int32_t code, const std::string& symbol,
                         const std::string& description, const std::string& oldSymbol,
                         const std::string& oldDescription);

// The first registration of a code wins. If 5 is registered as "A" and then as "B", try_emplace
// leaves "A" in place, the report receives both symbols and descriptions, and the second caller
// gets the error stored by the first.
template <class T>
Error RegisteredErrorCategoryImpl<T>::RegisterCode(int32_t code, const std::string& symbol,
                                                   const std::string& description) {
  auto [it, inserted] = table_.try_emplace(code, CodeEntry{Error(this, code), symbol, description});
  if (!inserted)
    ReportDuplicateCode(this->GetName(), code, symbol, description, it->second.symbol, it->second.description);
  return it->second.error;
}

}  // namespace Filum::Util

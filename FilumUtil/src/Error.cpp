/*
 * Implements the error value that the library passes around: a category and code, a payload, a
 * source position and an owned chain of causes. Copies take the whole chain with them, so an error
 * does not depend on the ones it was built from. A null category stands for success. Names and
 * messages come from the category, and the printing methods here lay them out.
 */
#include "Filum/Util/Error.h"

#include <iostream>
#include <sstream>

#include "Filum/Util/StaticInit.h"

namespace Filum::Util {

void Any::Assign(const Any& source) {
  if (&source == this) return;
  // The clone is made before the old value goes, so a Clone that throws leaves this object as it
  // was.
  Parent* copy = source.holder_ ? source.holder_->Clone() : nullptr;
  Parent* old = holder_;
  holder_ = copy;
  delete old;
}

void Any::Release() {
  delete holder_;
  holder_ = nullptr;
}

std::string ErrorCategory::CodeString(const Error& error) const { return std::to_string(error.Code()); }

void ErrorCategory::Register(ErrorCategory* category) { StaticInit::RegisterCategory(category); }

// Copies cause with its whole chain, so a local Error may be passed. file is kept as a pointer and
// must outlive the error and its copies.
Error::Error(const ErrorCategory* category, int32_t code, const Any& payload, const Error* cause, const char* file,
             uint32_t line)
    : category_(category), code_(code), payload_(payload), file_(file), line_(line) {
  if (cause != nullptr) cause_ = new Error(*cause);
}

Error::Error(const Error& other)
    : category_(other.category_), code_(other.code_), payload_(other.payload_), file_(other.file_),
      line_(other.line_) {
  if (other.cause_ != nullptr) cause_ = new Error(*other.cause_);
}

Error& Error::operator=(const Error& other) {
  // The old contents move into copy and are freed with it, which also makes assigning an error to
  // itself harmless.
  Error copy(other);
  Swap(copy);
  return *this;
}

Error::~Error() { delete cause_; }

void Error::Swap(Error& other) noexcept {
  std::swap(category_, other.category_);
  std::swap(code_, other.code_);
  payload_.Swap(other.payload_);
  std::swap(cause_, other.cause_);
  std::swap(file_, other.file_);
  std::swap(line_, other.line_);
}

// Position and cause are left out, so an error matches a constant of the same category and code
// wherever it was raised, as long as the category finds the payloads equal.
bool Error::operator==(const Error& other) const {
  if (category_ != other.category_ || code_ != other.code_) return false;
  return category_ == nullptr || category_->ComparePayload(*this, other) == 0;
}

int ComparePayload(const Error& a, const Error& b) {
  if (a.Category() != nullptr && a.Category()->ComparesPayload()) return a.Category()->ComparePayload(a, b);
  return 0;
}

std::string Error::CategoryName() const { return category_ ? category_->GetName() : "NONE"; }

std::string Error::Message() const { return category_ ? category_->Message(*this) : "Success"; }

std::string Error::CodeText(bool withNumber) const {
  if (category_ == nullptr) return withNumber ? "NONE(0)" : "NONE";
  if (!withNumber) return category_->CodeName(*this);
  return category_->CodeName(*this) + "(" + category_->CodeString(*this) + ")";
}

void Error::PrintLocation(std::ostream& out) const {
  if (file_ == nullptr && line_ == 0) return;
  out << " : (";
  if (file_ != nullptr) out << file_;
  if (line_ != 0) out << ":" << line_;
  out << ")";
}

void Error::Print(std::ostream& out, const std::string& indent, const std::string& step, bool withCauses) const {
  if (category_ == nullptr) {
    out << "NONE:NONE(" << code_ << ") : Success";
    return;
  }
  std::string detail = category_->Detail(*this);
  std::string message = category_->Message(*this);
  out << category_->GetName() << ":" << category_->CodeName(*this) << "(" << category_->CodeString(*this)
      << ") : " << message << detail;
  PrintLocation(out);
  if (withCauses && cause_ != nullptr) {
    out << "\n" << indent << step << "Cause: ";
    // Each cause starts a new line, one step deeper than the error it explains.
    cause_->Print(out, indent + step, step, true);
    out << "\n";
  }
}

std::string Error::ToString() const {
  std::ostringstream out;
  Print(out, "", "\t", true);
  return out.str();
}

// Gives a single line: causes follow in nested braces without their positions, and line breaks
// inside messages become blanks.
std::string Error::ToString(bool withLocation, bool withCauses) const {
  std::ostringstream out;
  if (category_ == nullptr) {
    out << "NONE:NONE(" << code_ << ") : Success";
  } else {
    out << category_->GetName() << ":" << category_->CodeName(*this) << "(" << category_->CodeString(*this)
        << ") : " << category_->Message(*this);
    if (withLocation) PrintLocation(out);
    if (withCauses && cause_ != nullptr) out << " Caused By: {" << cause_->ToString(false, true) << "}";
  }
  std::string text = out.str();
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  error.Print(out, "", "\t", true);
  return out;
}

void ReportDuplicateCode(const std::string& category, int32_t code, const std::string& symbol,
                         const std::string& description, const std::string& oldSymbol,
                         const std::string& oldDescription) {
  std::ostringstream text;
  text << "Failed to register new error code on" << " category: " << category << " with code: " << code
       << ", symbol: " << symbol << " and description: " << description << "\n"
       << "It is already registered with " << " symbol: " << oldSymbol << " and description: " << oldDescription
       << "\n\n";
  // The text is complete before it is written, so it goes to stderr in one insertion.
  std::cerr << text.str() << std::flush;
}

}  // namespace Filum::Util

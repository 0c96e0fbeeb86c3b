// Errors are values that carry one text. They are passed up unchanged and
// shown or printed with that text; nothing wraps them with extra context.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tb {

// A named error value: distinct values may share a text and are still told
// apart by identity (see Error::Is).
struct NamedError {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that is the named value `named`; its text is the value's text.
  Error(const NamedError& named) : text_(named.text), identity_(&named) {}  // NOLINT

  const std::string& text() const { return text_; }
  // True when this error is the named value `named` (not merely the same text).
  bool Is(const NamedError& named) const { return identity_ == &named; }

 private:
  std::string text_;
  const NamedError* identity_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return Fail("text");`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tb

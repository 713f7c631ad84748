// Error is the one error value of the system: a text and, optionally, the
// error it wraps. Each level adds a context phrase on the way up, so the text of
// the outermost error reads as the whole chain ("failed to read os-release:
// open /etc/os-release: no such file or directory").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora::utils {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : phrase_(std::move(text)) {}
  Error(std::string phrase, Error cause)
      : phrase_(std::move(phrase)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole chain: this error's phrase followed by ": " and the wrapped
  // error's text, down to the innermost error.
  std::string Text() const {
    std::string text = phrase_;
    for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
      text += ": ";
      text += e->phrase_;
    }
    return text;
  }
  // This level's own text, without what it wraps.
  const std::string& Phrase() const { return phrase_; }
  // The wrapped error, or nullptr for an innermost error.
  const Error* Unwrap() const { return cause_.get(); }

 private:
  std::string phrase_;
  std::shared_ptr<const Error> cause_;
};

// Results are marked [[nodiscard]] on the type itself, so a call whose
// outcome is dropped warns wherever it is written.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// A new innermost error: `return Fail("file is empty");`
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Adds a context phrase: `return Wrap("failed to read os-release", lines.error());`
inline std::unexpected<Error> Wrap(std::string phrase, Error cause) {
  return std::unexpected<Error>(Error(std::move(phrase), std::move(cause)));
}

}  // namespace kelvora::utils

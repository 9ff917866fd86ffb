// Errors as values: an Error is either empty (no error) or holds a text.
// Results carry a value or an Error, never both.
#ifndef BASE_TASK_ERROR_H_
#define BASE_TASK_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Lets callers tell context errors apart without comparing texts.
enum class ErrorKind { kNone, kGeneric, kCanceled, kDeadlineExceeded };

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), kind});
    return e;
  }

  // True when this holds an error, so that `if (err)` reads naturally.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty when there is no error.
  const std::string& text() const {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kNone; }

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> rep_;  // shared: errors are copied freely
};

// "phrase: cause", keeping the cause's kind. Wrapping no error gives none.
inline Error Wrap(std::string_view phrase, const Error& cause) {
  if (!cause) return cause;
  std::string text;
  text.reserve(phrase.size() + 2 + cause.text().size());
  text.append(phrase).append(": ").append(cause.text());
  return Error::New(std::move(text), cause.kind());
}

inline Error CanceledError() {
  static const Error e = Error::New("context canceled", ErrorKind::kCanceled);
  return e;
}
inline Error DeadlineExceededError() {
  static const Error e =
      Error::New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error::New("result without value");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base

#endif  // BASE_TASK_ERROR_H_

// How failure travels between the native tree's libraries: a value or an
// Error, never both. An Error says what kind of failure it is (what a
// caller must tell apart to answer: refused input, not found, too large,
// unavailable, stopped, internal), a code of the layer that made it where
// the kind is not enough (the document readers' refusals), the technical
// reason in English and, where the layer has the words, a Korean detail and
// the subject of the refusal (the renderer's check names the command).
// Exceptions stay inside a layer whose library throws and are caught at its
// boundary; Result itself throws only when a value is taken from an error.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo {

enum class ErrorKind {
  Refused,      // the input cannot be taken (a document, a request, a setting)
  NotFound,     // what was asked for is not there
  TooLarge,     // past a limit
  Busy,         // no room now; the same request may pass later
  Unavailable,  // a service below (the database) did not answer, or not in time
  Stopped,      // a stop was asked for
  Internal,     // anything else: a fault of ours or of the machine
};

// The kind's name, for logs and test output.
constexpr const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::TooLarge:
      return "too large";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::Stopped:
      return "stopped";
    case ErrorKind::Internal:
      return "internal";
  }
  return "internal";
}

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  int code = 0;        // the layer's own code (an enum's value); 0 when it has none
  std::string reason;  // technical, English
  std::string korean;  // for the user, where the layer has more to say; may be empty
  std::string subject; // what is refused, where the layer names it (a command, a size); may be empty

  Error() = default;
  Error(ErrorKind k, std::string why, std::string ko = {})
      : kind(k), reason(std::move(why)), korean(std::move(ko)) {}
  template <class Code, class = std::enable_if_t<std::is_enum_v<Code>>>
  Error(ErrorKind k, Code c, std::string why, std::string ko = {})
      : kind(k), code(static_cast<int>(c)), reason(std::move(why)), korean(std::move(ko)) {}

  // The layer's code as its enum.
  template <class Code>
  Code As() const {
    static_assert(std::is_enum_v<Code>, "a layer's code is an enum");
    return static_cast<Code>(code);
  }
};

// Thrown by value() on an error: a caller that took a value it had not
// checked (tests do so on purpose, and see the reason).
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& e)
      : std::logic_error(std::string("no value (") + KindName(e.kind) + "): " + e.reason),
        error_(e) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result of an Error is an Error");

 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Anything a T is made from (a string literal for a Result<std::string>).
  template <class U,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
                !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(const Error& error) : v_(std::in_place_index<1>, error) {}
  Result(Error&& error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return Checked(), std::get<0>(v_); }
  const T& value() const& { return Checked(), std::get<0>(v_); }
  // From a temporary, the value itself: a reference into it would not
  // outlive the statement (for (auto& x : Read().value()) must not dangle).
  T value() && { return Checked(), std::move(std::get<0>(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& other) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

  // Only on an error: taken from a value is a fault of the caller's.
  const Error& error() const& {
    if (ok()) throw std::logic_error("no error: the result holds a value");
    return std::get<1>(v_);
  }
  Error error() && {
    if (ok()) throw std::logic_error("no error: the result holds a value");
    return std::move(std::get<1>(v_));
  }

 private:
  void Checked() const {
    if (!ok()) throw BadResultAccess(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& error) : error_(error), failed_(true) {}
  Result(Error&& error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Throws BadResultAccess on an error, as the others' value() does.
  void value() const {
    if (failed_) throw BadResultAccess(error_);
  }
  const Error& error() const& {
    if (!failed_) throw std::logic_error("no error: the result succeeded");
    return error_;
  }
  Error error() && {
    if (!failed_) throw std::logic_error("no error: the result succeeded");
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

// The success of a Result<void>, where `return {};` would read as nothing.
inline Result<void> Ok() { return {}; }

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// What WORK returns as a Result: its value, Ok() for nothing, a Result as it
// is. What a boundary that catches a library's exceptions calls inside its try.
template <class F, class R = std::invoke_result_t<F&>>
auto ResultOf(F&& work) -> std::conditional_t<IsResult<R>::value, R, Result<R>> {
  if constexpr (std::is_void_v<R>) {
    work();
    return Ok();
  } else {
    return work();
  }
}

}  // namespace kelvo

// Errors as values: an Error carries a kind and a message, and Result<T> holds either a T or an
// Error. Wrapping prepends a lower-case context ("context: cause") and keeps the kind, so callers
// recognise a cause (such as "no rows") by kind, never by its text.
//
// Thread safety: plain values; distinct objects may be used from distinct threads.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorKind {
  kOther,
  kNoRows,  // a single-row statement found no row
  kClosed,  // the store was closed before the call
  kGaveUp,  // it would have waited on a thread that must not (base/waiting.h)
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::kOther, std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& message() const { return message_; }

  // "context: message", with the kind of this error kept.
  [[nodiscard]] Error wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(kind_, std::move(text));
  }

 private:
  ErrorKind kind_;
  std::string message_;
};

// Either a value or an error (an Error unless another type is named, such as the content API's
// failure answers); there is no default success, so every path states its outcome.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// The outcome of an operation that yields nothing but success or an Error.
class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Status() : error_(ErrorKind::kOther, std::string()) {}
  Error error_;
  bool failed_ = false;
};

}  // namespace corvane

// One prepared statement: binding its parameters, stepping through its rows and reading columns
// into typed values. The handle is finalized when the Statement goes away.
//
// Thread safety: a Statement belongs to one connection and is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace corvane::db::sqlite {

// A value bound to a statement parameter: ?1 takes the first, ?2 the second and so on. Texts are
// copied when bound, so they need to live only for the call that binds them.
using Arg = std::variant<std::int64_t, std::string_view>;

class Statement {
 public:
  // Takes ownership of handle (not null), prepared from text.
  Statement(sqlite3_stmt* handle, std::string text);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The text the statement was prepared from; a cache keys the statement by it.
  const std::string& text() const { return text_; }
  sqlite3_stmt* handle() const { return handle_; }

  // Binds args to the parameters in order; their number must match the statement's.
  Status bind(std::span<const Arg> args);

  // Runs to the next row: true when a row is ready to read, false when the statement is done.
  Result<bool> step();

  // Makes the statement ready to run again, with no values bound.
  void reset();

  // Reads the current row's columns, in order, into out; the number of columns must match.
  template <class... T>
  Status scan(T&... out) const {
    if (Status counted = checkColumnCount(sizeof...(T)); !counted) return counted;
    int column = 0;
    Status status = Status::success();
    ((status = read(column++, out), status.ok()) && ...);
    return status;
  }

 private:
  // One column of the current row.
  Status read(int column, std::int64_t& out) const;
  Status read(int column, std::string& out) const;
  Status checkColumnCount(std::size_t wanted) const;
  Error columnError(int column, std::string_view problem) const;

  sqlite3_stmt* handle_;
  std::string text_;
};

}  // namespace corvane::db::sqlite

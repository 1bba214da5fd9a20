// The header fields of an answer as handlers set them: names compared without regard to case,
// kept in the order of their last setting, as they go out on the wire.
//
// The fields are kept as the very lines they are sent as, one after another in one text, so that
// an answer whose fields were only added, or set again while last (the usual answer), goes out
// with one copy of that text. Beast's fields allocate and index each field, and a list of names
// and values copied line by line cost a kept read a noticeable part of its instructions.
//
// Date, Content-Length and Connection are written by the exchange from the answer itself; set()
// and add() leave them out, so a handler cannot send a second or a wrong one.
//
// Thread safety: owned by the thread serving the request.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::http {

class ResponseHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Replaces every field named `name` by one at the end; blanks around the value are dropped.
  void set(std::string_view name, std::string_view value);
  // Appends a field that the answer cannot carry yet (its caller's own, set nowhere else): set()
  // without the search for a field to replace, which a kept read's answer notices.
  void add(std::string_view name, std::string_view value);
  // Adds `item` to the list that the field `name` holds, as its last element: the field then goes
  // last, named as it was, with its elements so far and `item`; or it is added with `item` alone.
  void addToList(std::string_view name, std::string_view item);
  void erase(std::string_view name);
  // The first value of `name`, or the empty text.
  std::string_view value(std::string_view name) const;
  bool contains(std::string_view name) const;

  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Line& line : lines_) visit(Field{nameOf(line), valueOf(line)});
  }

  // Appends the fields as they go out: a "name: value" line, CRLF, each.
  void appendLinesTo(std::string& out) const;

 private:
  // A field's line in text_: the name, ": ", the value, CRLF.
  struct Line {
    std::uint32_t offset;
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };
  using Lines = boost::container::small_vector<Line, 12>;

  static std::size_t sizeOf(const Line& line) { return line.nameSize + line.valueSize + 4; }
  std::string_view whole() const { return {text_.data(), text_.size()}; }
  std::string_view nameOf(const Line& line) const { return whole().substr(line.offset, line.nameSize); }
  std::string_view valueOf(const Line& line) const {
    return whole().substr(line.offset + line.nameSize + 2, line.valueSize);
  }
  // Whether a line's name is `name`, without regard to case.
  auto named(std::string_view name) const;
  const Line* find(std::string_view name) const;
  // Writes a line whose value is the pieces (at most three) one after another.
  void append(std::string_view name, std::initializer_list<std::string_view> value);
  // Erases every line named `name` from `first` on, the first of them.
  void eraseFrom(Lines::iterator first, std::string_view name);

  // Every line written, replaced and erased ones included; the usual answer's fit in place.
  boost::container::small_vector<char, 512> text_;
  std::size_t liveBytes_ = 0;  // of the lines in lines_: all of text_ when none was replaced
  Lines lines_;
};

}  // namespace corvane::http

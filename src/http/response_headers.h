// The header fields of an answer as handlers set them: names compared without regard to case,
// kept in the order of their last setting, as they go out on the wire.
//
// Beast's fields allocate and index each field; an answer sets a handful of fields, which a flat
// list over one text holds with a single allocation.
//
// Thread safety: owned by the thread serving the request.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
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
  void erase(std::string_view name);
  // The first value of `name`, or the empty text.
  std::string_view value(std::string_view name) const;
  bool contains(std::string_view name) const;

  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(Field{view(entry.name), view(entry.value)});
  }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Entry {
    Span name;
    Span value;
  };

  std::string_view view(Span span) const { return std::string_view(text_).substr(span.offset, span.size); }
  Span store(std::string_view bytes);
  const Entry* find(std::string_view name) const;

  std::string text_;  // every name and value set, replaced ones included
  boost::container::small_vector<Entry, 12> entries_;
};

}  // namespace corvane::http

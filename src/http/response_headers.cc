#include "http/response_headers.h"

#include <algorithm>
#include <functional>
#include <boost/beast/core/string.hpp>

namespace corvane::http {
namespace {

std::string_view trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Most names differ in length, which is told without a call.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && boost::beast::iequals(a, b);
}

}  // namespace

ResponseHeaders::Span ResponseHeaders::store(std::string_view bytes) {
  // An answer's fields are few and short; this also leaves room for the usual ones at once.
  if (text_.empty()) text_.reserve(512);
  const Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
  const char* begin = text_.data();
  const std::less<const char*> before;
  if (!before(bytes.data(), begin) && before(bytes.data(), begin + text_.size())) {
    // A value read from these very headers: appended by its place, which a reallocation keeps.
    text_.append(text_, static_cast<std::size_t>(bytes.data() - begin), bytes.size());
  } else {
    text_.append(bytes);
  }
  return span;
}

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  const Span storedName = store(name);
  entries_.push_back(Entry{storedName, store(trimBlanks(value))});
}

void ResponseHeaders::erase(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& entry) { return sameName(view(entry.name), name); }),
                 entries_.end());
}

const ResponseHeaders::Entry* ResponseHeaders::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (sameName(view(entry.name), name)) return &entry;
  }
  return nullptr;
}

std::string_view ResponseHeaders::value(std::string_view name) const {
  const Entry* entry = find(name);
  return entry == nullptr ? std::string_view() : view(entry->value);
}

bool ResponseHeaders::contains(std::string_view name) const { return find(name) != nullptr; }

}  // namespace corvane::http

#include "http/response_headers.h"

#include <algorithm>
#include <functional>
#include <optional>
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

// The fields that the exchange writes itself; told by length first, since most names differ in
// it.
bool isExchangeField(std::string_view name) {
  switch (name.size()) {
    case 4: return boost::beast::iequals(name, "Date");
    case 10: return boost::beast::iequals(name, "Connection");
    case 14: return boost::beast::iequals(name, "Content-Length");
    default: return false;
  }
}

// Where bytes lie in text, when they do: a value read from these very headers, found again by its
// place once the text has grown.
std::optional<std::size_t> placeIn(std::string_view text, std::string_view bytes) {
  const std::less<const char*> before;
  if (before(bytes.data(), text.data()) || !before(bytes.data(), text.data() + text.size()))
    return std::nullopt;
  return static_cast<std::size_t>(bytes.data() - text.data());
}

}  // namespace

auto ResponseHeaders::named(std::string_view name) const {
  return [this, name](const Line& line) { return sameName(nameOf(line), name); };
}

void ResponseHeaders::append(std::string_view name, std::initializer_list<std::string_view> value) {
  std::size_t valueSize = 0;
  for (std::string_view piece : value) valueSize += piece.size();
  const Line line{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
                  static_cast<std::uint32_t>(valueSize)};
  const char* const before = text_.data();
  const std::size_t size = text_.size();
  text_.resize(size + sizeOf(line), boost::container::default_init);
  // Pieces read from these very headers are found again by their place when the text moved.
  const auto copy = [&, moved = text_.data() != before](std::string_view bytes, char* out) {
    const char* from = bytes.data();
    const std::less<const char*> less;
    if (moved && !less(from, before) && less(from, before + size)) from = text_.data() + (from - before);
    return std::copy_n(from, bytes.size(), out);
  };
  char* out = copy(name, text_.data() + line.offset);
  *out++ = ':';
  *out++ = ' ';
  for (std::string_view piece : value) out = copy(piece, out);
  *out++ = '\r';
  *out = '\n';
  lines_.push_back(line);
  liveBytes_ += sizeOf(line);
}

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  if (isExchangeField(name)) return;
  value = trimBlanks(value);
  auto first = std::find_if(lines_.begin(), lines_.end(), named(name));
  // A field set again while it is last is written over its old line, unless it is set from that
  // line's own bytes: the usual answer's lines then stay one run of text.
  if (first != lines_.end() && first + 1 == lines_.end()) {
    const auto from = [&](std::string_view bytes) {
      const std::optional<std::size_t> at = placeIn(whole(), bytes);
      return at && *at >= first->offset;
    };
    if (!from(name) && !from(value)) {
      liveBytes_ -= sizeOf(*first);
      text_.resize(first->offset);
      lines_.pop_back();
      return append(name, {value});
    }
  }
  eraseFrom(first, name);
  append(name, {value});
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  if (isExchangeField(name)) return;
  append(name, {trimBlanks(value)});
}

void ResponseHeaders::addToList(std::string_view name, std::string_view item) {
  if (isExchangeField(name)) return;
  auto first = std::find_if(lines_.begin(), lines_.end(), named(name));
  if (first == lines_.end()) return append(name, {item});
  // Erasing a line leaves its bytes in the text.
  const std::string_view listName = nameOf(*first);
  const std::string_view elements = valueOf(*first);
  eraseFrom(first, name);
  append(listName, {elements, ", ", item});
}

void ResponseHeaders::erase(std::string_view name) {
  eraseFrom(std::find_if(lines_.begin(), lines_.end(), named(name)), name);
}

void ResponseHeaders::eraseFrom(Lines::iterator first, std::string_view name) {
  if (first == lines_.end()) return;
  const auto isNamed = named(name);
  for (auto it = first; it != lines_.end(); ++it) {
    if (isNamed(*it)) liveBytes_ -= sizeOf(*it);
  }
  lines_.erase(std::remove_if(first, lines_.end(), isNamed), lines_.end());
}

const ResponseHeaders::Line* ResponseHeaders::find(std::string_view name) const {
  auto found = std::find_if(lines_.begin(), lines_.end(), named(name));
  return found == lines_.end() ? nullptr : &*found;
}

std::string_view ResponseHeaders::value(std::string_view name) const {
  const Line* line = find(name);
  return line == nullptr ? std::string_view() : valueOf(*line);
}

bool ResponseHeaders::contains(std::string_view name) const { return find(name) != nullptr; }

void ResponseHeaders::appendLinesTo(std::string& out) const {
  // Lines are kept in the order they were written, so live lines that fill the text are all of it.
  if (liveBytes_ == text_.size()) {
    out.append(whole());
    return;
  }
  for (const Line& line : lines_) out.append(whole().substr(line.offset, sizeOf(line)));
}

}  // namespace corvane::http

// An answer's strong validator as it goes out in its ETag header: a quoted text, kept beside a
// rendered body (db/store.h) and with a kept answer, so that a reader answered from memory gets
// the tag made when the answer was kept and nothing is hashed again.
//
// Thread safety: a plain value.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::db {

class EntityTag {
 public:
  // The longest tag: 32 hex digits and "-gzip" in quotes. Fixed, so that handing a kept answer's
  // tag to a reader copies a few bytes and allocates nothing.
  static constexpr std::size_t kMaxBytes = 39;

  EntityTag() = default;  // none
  // Precondition: text is at most kMaxBytes long (the rest is cut off).
  explicit EntityTag(std::string_view text) : size_(static_cast<std::uint8_t>(std::min(text.size(), kMaxBytes))) {
    std::copy_n(text.data(), size_, text_.data());
  }

  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, kMaxBytes> text_{};
  std::uint8_t size_ = 0;
};

}  // namespace corvane::db

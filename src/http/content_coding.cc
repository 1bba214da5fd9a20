#include "http/content_coding.h"

#include <zlib.h>

#include <boost/beast/core/string.hpp>
#include <optional>

#include "base/comma_list.h"
#include "base/tuning.h"

namespace corvane::http {
namespace {

namespace beast = boost::beast;

// Whether a qvalue ("q=" and its number) is above zero: "0", "0.", "0.0" to "0.000" are not, and
// neither is a malformed one, which leaves the identity, always acceptable.
bool weightAboveZero(std::string_view weight) {
  if (weight.empty() || (weight.front() != '0' && weight.front() != '1')) return false;
  if (weight.size() > 1 && weight[1] != '.') return false;
  if (weight.size() > 5) return false;
  bool nonzero = weight.front() == '1';
  for (std::size_t i = 2; i < weight.size(); ++i) {
    if (weight[i] < '0' || weight[i] > '9') return false;
    if (weight[i] != '0') nonzero = true;
  }
  // "1" may only be followed by zeros.
  if (weight.front() == '1' && weight.find_first_not_of('0', 2) < weight.size()) return false;
  return nonzero;
}

// One member of Accept-Encoding: its coding and whether its weight is above zero (1 without q).
struct Member {
  std::string_view coding;
  bool accepted;
};

Member memberOf(std::string_view text) {
  std::size_t semicolon = text.find(';');
  Member member{trimmedBlanks(text.substr(0, semicolon)), true};
  while (semicolon != std::string_view::npos) {
    text.remove_prefix(semicolon + 1);
    semicolon = text.find(';');
    const std::string_view parameter = trimmedBlanks(text.substr(0, semicolon));
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
      member.accepted = weightAboveZero(parameter.substr(2));
  }
  return member;
}

// The compressor of this thread, reset for each body; made on the first body, since making one
// costs some 256 KiB.
class Deflater {
 public:
  Deflater() {
    ready_ = deflateInit2(&stream_, tuning::kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  std::optional<std::string> compress(std::string_view bytes) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&stream_, static_cast<uLong>(bytes.size())), '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // The bound holds the whole member, so one call finishes it.
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(stream_.total_out);
    return out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

// The fields are walked rather than looked up: a request has a handful, and Beast's search by name
// cost several times the walk.
bool acceptsGzip(const Request& request) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (const auto& line : request.headers) {
    if (line.name() != beast::http::field::accept_encoding) continue;
    eachCommaMember(line.value(), [&](std::string_view text) {
      const Member member = memberOf(text);
      if (beast::iequals(member.coding, "gzip") || beast::iequals(member.coding, "x-gzip")) {
        gzip = member.accepted;
      } else if (member.coding == "*") {
        any = member.accepted;
      }
      return true;
    });
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

bool bodyIsCoded(const Request& request) {
  for (const auto& line : request.headers) {
    if (line.name() != beast::http::field::content_encoding) continue;
    const bool identityOnly = eachCommaMember(line.value(), [](std::string_view member) {
      const std::string_view coding = trimmedBlanks(member);
      return coding.empty() || beast::iequals(coding, "identity");
    });
    if (!identityOnly) return true;
  }
  return false;
}

std::optional<std::string> gzipOf(std::string_view bytes) {
  thread_local Deflater deflater;
  return deflater.compress(bytes);
}

}  // namespace corvane::http

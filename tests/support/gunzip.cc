/*
 * Inflates a gzip member held in memory, adding room for 64 KiB of output per round.
 */
#include "support/gunzip.h"

#include <zlib.h>

namespace corvane::testing {

std::optional<std::string> gunzip(const std::string& member) {
  z_stream stream{};
  // The added 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    out.resize(out.size() + 64 * 1024);
    const std::size_t before = stream.total_out;
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = 64 * 1024;
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(stream.total_out);
    if (status == Z_BUF_ERROR && stream.avail_in > 0) status = Z_OK;  // only room was missing
  }
  // Cut-off input never reaches Z_STREAM_END, and bytes after the member leave avail_in above 0.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace corvane::testing

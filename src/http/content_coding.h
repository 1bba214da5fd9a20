// Content codings: whether a request accepts gzip answers (its Accept-Encoding), the gzip form of
// a body (zlib), and whether a request's own body comes in a coding, which this server does not
// decode.
//
// Thread safety: pure functions; gzipOf keeps one compressor per thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane::http {

// Whether the request's Accept-Encoding lets gzip (or x-gzip, or "*" without a word on gzip)
// through with a weight above zero. Without the field, nothing but the identity is asked for.
bool acceptsGzip(const Request& request);

// Whether the request declares its body in a content coding other than identity.
bool bodyIsCoded(const Request& request);

// The gzip member (RFC 1952) of `bytes`; none when zlib cannot make one (it lacks memory), and
// the body then goes out as it is.
std::optional<std::string> gzipOf(std::string_view bytes);

}  // namespace corvane::http

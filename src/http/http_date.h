// The Date header's text (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT") for the current
// second, formatted at most once per second per thread.
//
// Thread safety: safe from any thread (the cache is thread-local).
#pragma once

#include <string_view>

namespace corvane::http {

std::string_view currentHttpDate();

}  // namespace corvane::http

// The Allow header of the router's 405 answers: every method of the routes whose template the
// path fits, each once, with HEAD wherever GET is (a GET route serves HEAD too); first the methods
// that HTTP defines, in the order of their definition (GET, HEAD, POST, PUT, DELETE, CONNECT,
// OPTIONS, TRACE), then any other in byte order, whatever the order of registration. Made when a
// 405 is answered, from the few routes of the table, so that no table of templates costs more to
// register than its routes.
//
// Thread safety: a pure function.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::http {

// The Allow value of `methods`, which may repeat one another and come in any order.
std::string allowValue(std::span<const std::string_view> methods);

}  // namespace corvane::http

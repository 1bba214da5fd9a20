// What a command of corvane-admin prints once it has run.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace corvane::admin {

// `out` goes to standard output, `note` to standard error.
struct Printed {
  std::string out;
  std::string note;
};

}  // namespace corvane::admin

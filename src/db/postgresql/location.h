// Reads a PostgreSQL location (a URL, or space-separated key=value settings) into the settings
// with which every connection of the pool is opened. libpq itself reads the location again when
// it connects (as a dbname to expand); this step refuses, before any connection, what libpq cannot
// parse and what this server cannot work with, and settles the date style and the TLS mode.
//
// Thread safety: pure functions over their arguments and the process environment (PGOPTIONS,
// PGDATESTYLE, PGSSLMODE, PGSSLROOTCERT), which nothing changes while the server runs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::db::postgresql {

// What every connection asks the server for; a location that names other values is refused.
inline constexpr std::string_view kClientEncoding = "UTF8";
inline constexpr std::string_view kDateStyle = "ISO, MDY";

struct ConnectSettings {
  // The location as given, expanded by libpq when it connects.
  std::string location;
  // The server options to send: those of the location (or of PGOPTIONS), then the date style.
  std::string options;
  // The TLS mode to ask for: the one that the location or PGSSLMODE names, else "verify-ca" when
  // an sslrootcert setting names an existing file, else "require". Checked by checkSslMode when a
  // connection is opened, so that a bad mode fails the ping.
  std::string sslMode;
  // Whether statements with arguments are prepared once per connection under a name and run by
  // it after that; off, each is sent as an unnamed statement, which a pooler that hands one
  // client's statements to several server connections (transaction pooling) requires.
  bool prepareStatements = true;
};

// Parses location. A location that libpq cannot parse gives an error that quotes the location
// exactly as given (so that the server can mask its password wherever it stands) and keeps out
// every other fragment of it; a client encoding or date style other than the two above gives an
// error that names the value.
Result<ConnectSettings> parseLocation(std::string_view location);

// Success for "disable", "require", "verify-ca" and "verify-full"; an error that names the four
// for any other mode.
Status checkSslMode(std::string_view sslMode);

}  // namespace corvane::db::postgresql

/*
 * Checks, table by table, how a location string becomes the settings a connection is opened with,
 * and which of those settings are then refused. parseLocation runs first and gives either an
 * OpenSettings or an error for a malformed string; checkUsable takes settings that parsed and
 * refuses those that would not serve as written. Each table pairs a location with its whole
 * expected result or message, so a changed default or a reworded error fails here. The cases share
 * no state, so one can be added anywhere in its table.
 */
#include "db/sqlite/location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::db::sqlite {
namespace {

// One row of the table: a location and the settings it must give. Rows are filled by position and
// most members are strings, so two swapped values still compile and show only as a failed
// comparison.
struct Parsed {
  std::string location;
  std::string fileName;
  int busyTimeoutMs;
  std::string lockingMode;
  std::string synchronous;
  // Empty when the location names no journal mode, whereas the locking mode and synchronous fall
  // back to NORMAL. The empty text keeps "not named" apart from a mode that was asked for.
  std::string journalMode;
};

// Joins the settings into one line, so that a single comparison covers them and a failure prints
// both sides in full. For a.db?_busy_timeout=250 it gives "file=a.db busy=250 locking=NORMAL
// sync=NORMAL journal=", with nothing after the last sign.
std::string render(const OpenSettings& s) {
  return "file=" + s.fileName + " busy=" + std::to_string(s.busyTimeoutMs) + " locking=" + s.lockingMode +
         " sync=" + s.synchronous + " journal=" + s.journalMode;
}

// Values come out in one spelling however they were written: _synchronous=3 is expected as EXTRA
// and _journal_mode=wal as WAL.
TEST(ParseLocation, ReadsFileNameAndOptions) {
  const std::vector<Parsed> cases = {
      {"corvane.db", "corvane.db", 5000, "NORMAL", "NORMAL", ""},
      {"", "", 5000, "NORMAL", "NORMAL", ""},
      {":memory:", ":memory:", 5000, "NORMAL", "NORMAL", ""},
      // A leading "?" is part of the name, options and all.
      {"?_busy_timeout=1", "?_busy_timeout=1", 5000, "NORMAL", "NORMAL", ""},
      {"a.db?", "a.db", 5000, "NORMAL", "NORMAL", ""},
      {"a.db?_busy_timeout=250", "a.db", 250, "NORMAL", "NORMAL", ""},
      {"a.db?_busy_timeout=0", "a.db", 0, "NORMAL", "NORMAL", ""},
      {"a.db?_journal_mode=wal", "a.db", 5000, "NORMAL", "NORMAL", "WAL"},
      {"a.db?_journal_mode=Truncate", "a.db", 5000, "NORMAL", "NORMAL", "TRUNCATE"},
      {"a.db?_journal_mode=OFF", "a.db", 5000, "NORMAL", "NORMAL", "OFF"},
      {"a.db?_synchronous=0", "a.db", 5000, "NORMAL", "OFF", ""},
      {"a.db?_synchronous=3", "a.db", 5000, "NORMAL", "EXTRA", ""},
      {"a.db?_synchronous=full", "a.db", 5000, "NORMAL", "FULL", ""},
      {"a.db?_locking_mode=exclusive", "a.db", 5000, "EXCLUSIVE", "NORMAL", ""},
      {"a.db?_busy_timeout=9&_locking_mode=EXCLUSIVE&_synchronous=1&_journal_mode=MEMORY", "a.db", 9,
       "EXCLUSIVE", "NORMAL", "MEMORY"},
      // Options that are not ours are passed over for a plain path.
      {"a.db?cache=shared&mode=rwc", "a.db", 5000, "NORMAL", "NORMAL", ""},
      // Only the first "?" separates; empty pairs are skipped; the later of two settings wins.
      {"a.db?x=1?y=2&&_busy_timeout=1&_busy_timeout=2&", "a.db", 2, "NORMAL", "NORMAL", ""},
      // Names and values are percent-decoded; the file name is not.
      {"a%20b.db?%5Fjournal_mode=%57al", "a%20b.db", 5000, "NORMAL", "NORMAL", "WAL"},
      {"with space.db?note=a+b", "with space.db", 5000, "NORMAL", "NORMAL", ""},
      // A URI file name goes to the engine whole, query included.
      {"file:a.db?mode=rwc&_busy_timeout=7", "file:a.db?mode=rwc&_busy_timeout=7", 7, "NORMAL", "NORMAL", ""},
      {"file::memory:", "file::memory:", 5000, "NORMAL", "NORMAL", ""},
  };
  for (const Parsed& c : cases) {
    Result<OpenSettings> parsed = parseLocation(c.location);
    // Stops at the first location that does not parse, since the settings are read from the result
    // right after.
    ASSERT_TRUE(parsed.ok()) << c.location << ": " << parsed.error().message();
    const OpenSettings want{c.fileName, c.busyTimeoutMs, c.lockingMode, c.synchronous, c.journalMode};
    EXPECT_EQ(render(*parsed), render(want)) << "location: " << c.location;
  }
}

// Messages are compared whole, so each pair also fixes how a bad value is shown. Values are
// decoded before they are checked: NORMAL;%20DROP is reported with a real space, and the NUL byte
// from %00 as the text \x00. The last location needs its explicit length of 6, because a string
// built from the bare literal would end at the NUL and be just "a".
TEST(ParseLocation, RefusesBadOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.db?_foo=1", "unknown option \"_foo\" in location"},
      {"file:a.db?_loc=1", "unknown option \"_loc\" in location"},
      {"a.db?_busy_timeout=-1",
       "invalid value \"-1\" for option _busy_timeout (want a non-negative number of milliseconds)"},
      {"a.db?_busy_timeout=5s",
       "invalid value \"5s\" for option _busy_timeout (want a non-negative number of milliseconds)"},
      {"a.db?_busy_timeout",
       "invalid value \"\" for option _busy_timeout (want a non-negative number of milliseconds)"},
      {"a.db?_busy_timeout=99999999999",
       "invalid value \"99999999999\" for option _busy_timeout (want a non-negative number of milliseconds)"},
      {"a.db?_journal_mode=wall",
       "invalid value \"wall\" for option _journal_mode (want DELETE, TRUNCATE, PERSIST, MEMORY, WAL or "
       "OFF)"},
      {"a.db?_synchronous=4",
       "invalid value \"4\" for option _synchronous (want OFF, NORMAL, FULL, EXTRA or 0 to 3)"},
      {"a.db?_locking_mode=shared",
       "invalid value \"shared\" for option _locking_mode (want NORMAL or EXCLUSIVE)"},
      // A value that would change the PRAGMA text is refused like any other bad value.
      {"a.db?_locking_mode=NORMAL;%20DROP",
       "invalid value \"NORMAL; DROP\" for option _locking_mode (want NORMAL or EXCLUSIVE)"},
      {"a.db?_journal_mode=W%00L",
       "invalid value \"W\\x00L\" for option _journal_mode (want DELETE, TRUNCATE, PERSIST, MEMORY, WAL or "
       "OFF)"},
      {"a.db?_journal_mode=%zz", "invalid escape \"%zz\" in location options"},
      {"a.db?x=%4", "invalid escape \"%4\" in location options"},
      {std::string("a\0b.db", 6), "location holds a NUL byte"},
  };
  for (const auto& [location, message] : cases) {
    Result<OpenSettings> parsed = parseLocation(location);
    // The settings are rendered only when the assertion fails, which is just when there are some
    // to read.
    ASSERT_FALSE(parsed.ok()) << location << " parsed as " << render(*parsed);
    EXPECT_EQ(parsed.error().message(), message) << "location: " << location;
    EXPECT_TRUE(parsed.error().is(ErrorKind::kOther));
  }
}

// What parses may still not serve as written: the start refuses it before any file is opened.
TEST(CheckUsable, RefusesLocationsTheEngineWouldNotOpenAsWritten) {
  // Each of these gets through parseLocation, and checkUsable names the first option that would go
  // unread: for a.db?_busy_timeout=9&cache=shared&mode=rwc that is cache, as _busy_timeout is one
  // that is understood.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // SQLite reads a query only in a URI, so these would go unread.
      {"ro.db?mode=ro",
       "option \"mode\" in location is not read for a plain file name: use a file: location for SQLite's own "
       "URI options"},
      {"a.db?_busy_timeout=9&cache=shared&mode=rwc",
       "option \"cache\" in location is not read for a plain file name: use a file: location for SQLite's own "
       "URI options"},
      {":memory:?cache=shared",
       "option \"cache\" in location is not read for a plain file name: use a file: location for SQLite's own "
       "URI options"},
      // A "?" in a plain file name splits it: the rest is read as options.
      {"what?.db",
       "option \".db\" in location is not read for a plain file name: use a file: location for SQLite's own "
       "URI options"},
      {"a.db?=x",
       "option \"\" in location is not read for a plain file name: use a file: location for SQLite's own URI "
       "options"},
      // The options would become the file's name.
      {"?_journal_mode=WAL", "no file name before \"?\" in location"},
      {"?", "no file name before \"?\" in location"},
      // Without a journal the engine cannot roll back to a savepoint.
      {"a.db?_journal_mode=off",
       "_journal_mode OFF cannot roll back a refused write, which would leave its version stored (want DELETE, "
       "TRUNCATE, PERSIST, MEMORY or WAL)"},
      {"file:a.db?mode=rwc&_journal_mode=OFF",
       "_journal_mode OFF cannot roll back a refused write, which would leave its version stored (want DELETE, "
       "TRUNCATE, PERSIST, MEMORY or WAL)"},
  };
  for (const auto& [location, message] : cases) {
    Result<OpenSettings> parsed = parseLocation(location);
    ASSERT_TRUE(parsed.ok()) << location << ": " << parsed.error().message();
    Status usable = checkUsable(*parsed);
    ASSERT_FALSE(usable.ok()) << location;
    EXPECT_EQ(usable.error().message(), message) << "location: " << location;
    EXPECT_TRUE(usable.error().is(ErrorKind::kOther));
  }
}

// The counterpart to the refusals. An empty location is accepted although a bare "?" is not, and
// stray separators, as in "a.db?&&_busy_timeout=1&", leave no unread option behind. A file name
// that begins with a question mark can still be had through a URI, written as %3F, which SQLite
// decodes itself.
TEST(CheckUsable, KeepsEveryLocationThatServesAsWritten) {
  for (const char* location :
       {"corvane.db", "", ":memory:", "file::memory:", "file::memory:?cache=shared", "a.db?",
        "a.db?&&_busy_timeout=1&", "a%20b.db?%5Fjournal_mode=%57al", "with space.db",
        "a.db?_busy_timeout=9&_locking_mode=EXCLUSIVE&_synchronous=1&_journal_mode=MEMORY",
        "a.db?_journal_mode=DELETE", "a.db?_journal_mode=TRUNCATE", "a.db?_journal_mode=PERSIST",
        "a.db?_journal_mode=WAL", "file:a.db?mode=ro&_busy_timeout=7", "file:data/site.db?mode=ro",
        "file:%3Fodd.db?cache=private"}) {
    Result<OpenSettings> parsed = parseLocation(location);
    ASSERT_TRUE(parsed.ok()) << location << ": " << parsed.error().message();
    Status usable = checkUsable(*parsed);
    EXPECT_TRUE(usable.ok()) << location << ": " << usable.error().message();
  }
}

}  // namespace
}  // namespace corvane::db::sqlite

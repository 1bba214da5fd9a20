// Reading a PostgreSQL location before any connection: what libpq cannot parse, what this server
// refuses (other encodings and date styles), the options and TLS mode every connection asks for,
// and the IN list of the bulk read. No server is needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/postgresql/location.h"
#include "db/postgresql/queries.h"
#include "db/postgresql_fixture.h"

namespace corvane::db::postgresql {
namespace {

using testing::errorText;

constexpr std::string_view kDateStyleOption = "-c DateStyle=ISO,\\ MDY";

TEST(PostgresLocation, UrlsAndKeyValueSettingsParse) {
  testing::CleanPostgresEnv clean;
  struct Case {
    std::string location;
    std::string options;  // what every connection sends
  };
  const std::vector<Case> cases = {
      {"postgres://u:pw@host:5432/db", std::string(kDateStyleOption)},
      {"postgresql://u@host/db?application_name=x", std::string(kDateStyleOption)},
      {"postgres:///db?host=/run/postgresql", std::string(kDateStyleOption)},
      {"host=h dbname=d application_name=postgres://x", std::string(kDateStyleOption)},
      {"postgres://u@h/db?options=-c%20search_path%3Dmine",
       "-c search_path=mine " + std::string(kDateStyleOption)},
      {"postgres://u@h/db?options=--DateStyle%3Diso,mdy",
       "--DateStyle=iso,mdy " + std::string(kDateStyleOption)},
      {"postgres://u@h/db?client_encoding=utf-8", std::string(kDateStyleOption)},
  };
  for (const Case& c : cases) {
    Result<ConnectSettings> settings = parseLocation(c.location);
    ASSERT_TRUE(settings.ok()) << c.location << ": " << settings.error().message();
    EXPECT_EQ(settings->location, c.location);
    EXPECT_EQ(settings->options, c.options) << c.location;
  }
}

TEST(PostgresLocation, WhatCannotBeParsedIsRefusedWithTheLocationQuotedAndNothingElseOfIt) {
  testing::CleanPostgresEnv clean;
  struct Case {
    std::string location;
    std::string reason;  // after `cannot parse "<location>": `
  };
  const std::vector<Case> cases = {
      {"postgres://u:s3cret%zz@h/db", "invalid percent-encoded token: \"...\""},
      {"postgres://u:s3cret%00@h/db", "forbidden value %00 in percent-encoded value: \"...\""},
      {"postgres://u:s3cret@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI"},
      {"postgres://u:s3cret@[::1]x/db",
       "unexpected character \"x\" at position 26 in URI (expected \":\" or \"/\")"},
      {"postgres://u:s3cret@h/db?sslmode",
       "missing key/value separator \"=\" in URI query parameter: \"...\""},
      {"postgres://u:s3cret@h/db?a=b=c",
       "extra key/value separator \"=\" in URI query parameter: \"...\""},
      {"postgres://u:s3cret@h/db?s3cret=1", "invalid URI query parameter: \"...\""},
      {"x postgres://u:s3cret@h/db", "missing \"=\" after \"...\" in connection info string"},
      {"s3cret=1 x=postgres://", "invalid connection option \"...\""},
      {"host='s3cret postgres://", "unterminated quoted string in connection info string"},
      {std::string("postgres://u:s3cret@h/d\0b", 25), "the location holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<ConnectSettings> settings = parseLocation(c.location);
    const std::string expected = "cannot parse \"" + c.location + "\": " + c.reason;
    EXPECT_EQ(errorText(settings), expected) << c.location;
    std::string rest = errorText(settings);
    if (rest.find(c.location) != std::string::npos)
      rest.erase(rest.find(c.location), c.location.size());
    EXPECT_EQ(rest.find("s3cret"), std::string::npos) << rest;
  }
}

TEST(PostgresLocation, OtherEncodingsAndDateStylesAreRefused) {
  testing::CleanPostgresEnv clean;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://h/db?client_encoding=LATIN1", "client_encoding must be UTF8, not \"LATIN1\""},
      {"host=h client_encoding=auto application_name=postgres://", "client_encoding must be UTF8, not \"auto\""},
      {"postgres://h/db?options=-c%20DateStyle%3DGerman",
       "DateStyle must be \"ISO, MDY\", not \"German\""},
      {"postgres://h/db?options=-cdatestyle%3DISO,DMY",
       "DateStyle must be \"ISO, MDY\", not \"ISO,DMY\""},
      {"postgres://h/db?options=--client-encoding%3DSQL_ASCII",
       "client_encoding must be UTF8, not \"SQL_ASCII\""},
      {"postgres://h/db?options=-c%20datestyle%3DSQL,\\%20MDY",
       "DateStyle must be \"ISO, MDY\", not \"SQL, MDY\""},
  };
  for (const auto& [location, message] : cases) {
    EXPECT_EQ(errorText(parseLocation(location)), message) << location;
  }
  {
    testing::ScopedEnv env({{"PGOPTIONS", "-c DateStyle=Postgres"}});
    EXPECT_EQ(errorText(parseLocation("postgres://h/db")),
              "DateStyle must be \"ISO, MDY\", not \"Postgres\"");
    // The location's own options stand instead of the variable's.
    EXPECT_TRUE(parseLocation("postgres://h/db?options=-c%20work_mem%3D1MB").ok());
  }
  testing::ScopedEnv env({{"PGDATESTYLE", "SQL, DMY"}});
  EXPECT_EQ(errorText(parseLocation("postgres://h/db")),
            "DateStyle must be \"ISO, MDY\", not \"SQL, DMY\"");
}

TEST(PostgresLocation, TlsIsRequiredUnlessTheLocationOrTheEnvironmentNamesAMode) {
  testing::CleanPostgresEnv clean;
  testing::TempDir dir;
  const std::string rootCert = dir.file("root.crt");
  std::FILE* file = std::fopen(rootCert.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  struct Case {
    std::string location;
    std::optional<std::string> envMode, envRootCert;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"postgres://h/db", std::nullopt, std::nullopt, "require"},
      {"postgres://h/db?sslrootcert=" + rootCert, std::nullopt, std::nullopt, "verify-ca"},
      {"postgres://h/db?sslrootcert=" + dir.file("absent.crt"), std::nullopt, std::nullopt,
       "require"},
      {"postgres://h/db", std::nullopt, rootCert, "verify-ca"},
      {"postgres://h/db?sslmode=disable", std::nullopt, std::nullopt, "disable"},
      {"postgres://h/db?sslmode=verify-full&sslrootcert=" + rootCert, std::nullopt, std::nullopt,
       "verify-full"},
      {"postgres://h/db", "disable", rootCert, "disable"},
      {"postgres://h/db?sslmode=require", "disable", std::nullopt, "require"},
      {"postgres://h/db?sslmode=prefer", std::nullopt, std::nullopt,
       "prefer"},  // refused on connecting
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env({{"PGSSLMODE", c.envMode}, {"PGSSLROOTCERT", c.envRootCert}});
    Result<ConnectSettings> settings = parseLocation(c.location);
    ASSERT_TRUE(settings.ok()) << c.location << ": " << settings.error().message();
    EXPECT_EQ(settings->sslMode, c.mode)
        << c.location << " with PGSSLMODE " << c.envMode.value_or("unset");
  }
}

TEST(PostgresLocation, OnlyTheFourStandardModesAreOffered) {
  for (const std::string mode : {"disable", "require", "verify-ca", "verify-full"}) {
    EXPECT_TRUE(checkSslMode(mode).ok()) << mode;
  }
  for (const std::string mode : {"allow", "prefer", "REQUIRE", "", "verify_ca"}) {
    EXPECT_EQ(errorText(checkSslMode(mode)),
              "invalid sslmode \"" + mode +
                  "\": want \"disable\", \"require\", \"verify-ca\" or \"verify-full\"");
  }
}

TEST(ExpandIdList, PutsOneParameterPerIdIntoTheInList) {
  const std::string_view stored =
      "-- name: GetBulkContent :many\n"
      "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
      "FROM content \n"
      "WHERE site_id = $1 AND id IN ($2)\n";
  auto withList = [&](std::string_view list) {
    std::string text(stored);
    text.replace(text.find("($2)") + 1, 2, list);
    return text;
  };
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, withList("NULL")},
      {1, std::string(stored)},
      {2, withList("$2,$3")},
      {3, withList("$2,$3,$4")},
      {10, withList("$2,$3,$4,$5,$6,$7,$8,$9,$10,$11")},
  };
  for (const auto& [count, expanded] : cases) {
    EXPECT_EQ(expandIdList(stored, count), expanded) << count << " ids";
  }
  EXPECT_EQ(expandIdList("no list here", 3), "no list here");
}

}  // namespace
}  // namespace corvane::db::postgresql

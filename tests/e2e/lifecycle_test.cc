// The process from the outside: flags, help, banner, fatal start-up lines, signals.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/http_client.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

// Tests compare this text in full, down to the tab after the four spaces. The program name is
// expected exactly as CORVANE_SERVER gives it, path included.
std::string usageFor(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -db string\n"
         "    \tSQLite database path (default \"./corvane.db\")\n"
         "  -port int\n"
         "    \tServer port (default 8080)\n";
}

// The location is shown just as it was given, so the default appears as "./corvane.db" and not as
// an absolute path. Tests compare the whole of stdout with this text, so any extra line the server
// prints at start-up breaks them.
std::string bannerFor(const std::string& location, int port) {
  std::string addr = ":" + std::to_string(port);
  return "🚀 Corvane Content Server starting...\n"
         "📁 Database: " + location + "\n"
         "🌐 Server running at: http://localhost" + addr + "\n"
         "💚 Health check: http://localhost" + addr + "/health\n"
         "📊 API endpoints:\n"
         "   GET    /api/content?site_id={site}\n"
         "   GET    /api/content/{id}?site_id={site}\n"
         "   GET    /api/content/bulk?site_id={site}&ids[]={id1}&ids[]={id2}\n"
         "   GET    /api/content/{id}/versions?site_id={site}\n"
         "   POST   /api/content\n"
         "   PUT    /api/content/{id}\n"
         "   POST   /api/content/{id}/rollback\n"
         "   DELETE /api/content/{id}?site_id={site}\n"
         "\n🔄 Press Ctrl+C to shutdown gracefully\n\n";
}

// A dated logger line: "YYYY/MM/DD HH:MM:SS " and the message.
::testing::AssertionResult isLogLine(const std::string& text, const std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp is 20 characters long: 10 for the date, a space, 8 for the time and a space.
  // Checking it first also guarantees that substr(20) below stays within the text.
  if (!std::regex_search(text, kStamp)) return ::testing::AssertionFailure() << "no date: " << text;
  // The rest must be the message and one newline and nothing more, so a second line on stderr
  // fails the check.
  if (text.substr(20) != message + "\n") {
    return ::testing::AssertionFailure() << "got: " << text.substr(20);
  }
  return ::testing::AssertionSuccess();
}

std::string program() { return std::getenv("CORVANE_SERVER"); }

TEST(Lifecycle, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"-h", "-help", "--h", "--help"}) {
    TempDir dir;
    // Running in the empty directory makes the default ./corvane.db land there, so the last check
    // would notice if the store had been opened.
    ServerProcess process({.args = {flag}, .env = {}, .workingDir = dir.path().string()});
    EXPECT_EQ(process.wait(), 0) << flag;
    EXPECT_EQ(process.stderrText(), usageFor(program())) << flag;
    EXPECT_EQ(process.stdoutText(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "corvane.db")) << "help must not open the store";
  }
}

TEST(Lifecycle, FlagErrorsPrintTheLineAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The 20-digit number is well formed but does not fit in 64 bits, so it is reported as out of
  // range and not as a parse error. One or two dashes introduce a flag; three are a syntax error.
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"---port"}, "bad flag syntax: ---port"},
  };
  for (const Case& c : cases) {
    ServerProcess process({.args = c.args, .env = {}, .workingDir = ""});
    EXPECT_EQ(process.wait(), 2) << c.line;
    // Flag errors come without a date, unlike the fatal start-up lines, which go through the
    // logger and exit with 1 instead of 2.
    EXPECT_EQ(process.stderrText(), c.line + "\n" + usageFor(program()));
  }
}

TEST(Lifecycle, PrintsTheBannerAndServes) {
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("banner.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  EXPECT_EQ(server->stdoutText(), bannerFor(dir.file("banner.db"), server->port()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "banner.db"));
}

TEST(Lifecycle, RunsWithDefaultsOnPort8080AndLocalFile) {
  TempDir dir;
  {
    // Another server on 8080 would keep this one from taking the port, so the test is skipped
    // rather than failed. The inner scope closes the probe's connection before the process starts.
    HttpClient probe(8080);
    if (probe.request("GET", "/health")) GTEST_SKIP() << "port 8080 is taken on this machine";
  }
  // With no arguments the database path is relative, so the working directory decides where
  // corvane.db appears.
  ServerProcess process({.args = {}, .env = {}, .workingDir = dir.path().string()});
  ASSERT_TRUE(process.waitReady(8080)) << process.stderrText();
  EXPECT_EQ(process.stdoutText(), bannerFor("./corvane.db", 8080));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvane.db"));
  EXPECT_EQ(process.stop(SIGTERM), 0);
}

TEST(Lifecycle, PortPrefixesAndTrailingWordsAreAccepted) {
  TempDir dir;
  int port = freePort();
  char hex[16];
  // The port is passed in hex, for example 40000 as 0x9C40, to show that the flag accepts a base
  // prefix.
  std::snprintf(hex, sizeof hex, "0x%X", port);
  // Flag parsing stops at the first word that is not a flag, here "extra". The "-port 1" after it
  // must be ignored; if it were read, the server would not come up on the port waited for below.
  ServerProcess process({.args = {"-db", dir.file("x.db"), "--port=" + std::string(hex), "extra",
                                  "-port", "1"},
                         .env = {},
                         .workingDir = ""});
  ASSERT_TRUE(process.waitReady(port)) << process.stderrText();
  EXPECT_EQ(process.stop(SIGINT), 0);
}

TEST(Lifecycle, PortInUsePrintsBannerThenFatalLine) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  int port = freePort();
  address.sin6_port = htons(static_cast<uint16_t>(port));
  const int on = 1;  // like the server, so that the port's reservation does not stop it
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is what makes the port unavailable. On Linux, two sockets that both set SO_REUSEADDR
  // can be bound to the same port as long as neither listens, so with bind alone the server could
  // still start.
  ASSERT_EQ(::listen(holder, 1), 0);

  TempDir dir;
  ServerProcess process(
      {.args = {"-port", std::to_string(port), "-db", dir.file("x.db")}, .env = {}, .workingDir = ""});
  EXPECT_EQ(process.wait(), 1);
  // The banner is printed before the server tries to listen, so it appears in full even though the
  // start fails.
  EXPECT_EQ(process.stdoutText(), bannerFor(dir.file("x.db"), port));
  EXPECT_TRUE(isLogLine(process.stderrText(), "Server failed to start: listen tcp :" +
                                                  std::to_string(port) +
                                                  ": bind: Address already in use"));
  ::close(holder);
}

TEST(Lifecycle, InvalidPortFailsAtListen) {
  TempDir dir;
  // 70000 is a valid integer, so the flag parser lets it through, but it is above 65535, the
  // highest port. The refusal therefore comes at listen, as a logged line with exit code 1 and not
  // as a usage error with 2.
  ServerProcess process({.args = {"-port", "70000", "-db", dir.file("x.db")}, .env = {}, .workingDir = ""});
  EXPECT_EQ(process.wait(), 1);
  EXPECT_TRUE(isLogLine(process.stderrText(), "Server failed to start: listen tcp :70000: invalid port"));
}

TEST(Lifecycle, UnopenableDatabaseIsFatal) {
  TempDir dir;
  // SQLite can create a missing file but not a missing directory, so "missing/x.db" cannot be
  // opened.
  ServerProcess process(
      {.args = {"-port", std::to_string(freePort()), "-db", dir.file("missing/x.db")}, .env = {}, .workingDir = ""});
  EXPECT_EQ(process.wait(), 1);
  // Empty stdout shows that the database is opened before the banner is printed, the reverse of
  // the port failures, which come after it.
  EXPECT_EQ(process.stdoutText(), "");
  EXPECT_TRUE(isLogLine(process.stderrText(),
                        "Failed to initialize database: failed to ping database: unable to open "
                        "database file: No such file or directory"));
}

// Locations the engine would open otherwise than they read: their start stops before any file is
// made.
TEST(Lifecycle, ALocationThatWouldNotServeAsWrittenIsFatal) {
  struct Case {
    std::string location;
    std::string cause;
  };
  // These are refused while the location is being read, hence "failed to open database" and not
  // the "failed to ping database" of a file that cannot be opened.
  const Case cases[] = {
      {"ro.db?mode=ro",
       "option \"mode\" in location is not read for a plain file name: use a file: location for "
       "SQLite's own URI options"},
      {"?_journal_mode=WAL", "no file name before \"?\" in location"},
      {"off.db?_journal_mode=OFF",
       "_journal_mode OFF cannot roll back a refused write, which would leave its version stored "
       "(want DELETE, TRUNCATE, PERSIST, MEMORY or WAL)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The locations are relative, so any file made from them would land in the temporary
    // directory. The check that it is empty covers every possible name, such as "ro.db" or the
    // literal "ro.db?mode=ro".
    ServerProcess process({.args = {"-port", std::to_string(freePort()), "-db", c.location},
                           .env = {},
                           .workingDir = dir.path().string()});
    EXPECT_EQ(process.wait(), 1) << c.location;
    EXPECT_EQ(process.stdoutText(), "") << c.location;
    EXPECT_TRUE(isLogLine(process.stderrText(),
                          "Failed to initialize database: failed to open database: " + c.cause))
        << c.location;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.location;
  }
}

TEST(Lifecycle, SignalsShutDownCleanlyAndCloseOpenConnections) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    auto server = ServerProcess::startServing(dir.file("x.db"));
    ASSERT_TRUE(server->ready()) << server->stderrText();
    // This client keeps its connection open after the answer. Shutdown must neither wait for it to
    // leave nor leave it hanging: the process exits with 0 and the client sees the close.
    HttpClient idle(server->port());
    ASSERT_TRUE(idle.request("GET", "/health"));
    EXPECT_EQ(server->stop(signal), 0);
    EXPECT_TRUE(idle.closedByPeer());
    std::string out = server->stdoutText();
    std::string tail = "\n🛑 Shutting down server...\n✅ Server shutdown complete\n";
    // Guards the subtraction below: the sizes are unsigned, so output shorter than the tail would
    // wrap around to a huge offset. Only the end is compared because the banner comes before it.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  }
}

TEST(Lifecycle, RestartsOnTheSamePortAtOnce) {
  TempDir dir;
  auto first = ServerProcess::startServing(dir.file("x.db"));
  ASSERT_TRUE(first->ready());
  int port = first->port();
  {
    // The client has to stay alive until stop() returns. If it closed first, TIME_WAIT would fall
    // on its side, and the restart would not be put to the test.
    HttpClient client(port);
    ASSERT_TRUE(client.request("GET", "/health"));
    EXPECT_EQ(first->stop(SIGTERM), 0);  // the server closes first: its side is in TIME_WAIT
  }
  // The second process reuses both the port and the database file. Without SO_REUSEADDR on the
  // server's socket, the connection left in TIME_WAIT would make its bind fail.
  ServerProcess second({.args = {"-port", std::to_string(port), "-db", dir.file("x.db")}, .env = {}, .workingDir = ""});
  EXPECT_TRUE(second.waitReady(port)) << second.stderrText();
}

}  // namespace
}  // namespace corvane::testing

// Runs the built corvane-server binary (named by the CORVANE_SERVER environment variable) as a
// child process for end-to-end tests, with its standard output and error captured in files.
// The process is always stopped when the object goes away, also when a test fails. The built
// corvane-admin beside it runs the same way, to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

// A TCP port on loopback that no automatic choice of any process hands out for a minute; a
// server that binds with SO_REUSEADDR can take it.
int freePort();

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;                            // after the program name
    std::vector<std::pair<std::string, std::string>> env;     // added to the inherited environment
    std::string workingDir;                                   // empty: the test's own
  };

  // Runs `binary`, corvane-server when empty, with the file `input` (/dev/null when empty) on its
  // standard input.
  explicit ServerProcess(Options options, std::string binary = {}, std::string input = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts a server on a free port with `-db location` and waits until /health answers;
  // ready() tells whether it did (else its output tells why).
  static std::unique_ptr<ServerProcess> startServing(
      std::string location, std::vector<std::pair<std::string, std::string>> env = {},
      std::vector<std::string> extraArgs = {});

  // Polls GET /health until it answers 200 or the process ends; false on time-out or exit.
  bool waitReady(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself; the exit status, or -1 on time-out (or the
  // negative signal number when a signal ended it).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal` and waits for the end; the exit status as wait() gives it.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  bool ready() const { return ready_; }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  TempDir outputDir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  bool ready_ = false;
};

// What a program that ran to its end left: its exit status (as ServerProcess::wait gives it) and
// its two outputs.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built corvane-admin (beside corvane-server, or named by CORVANE_ADMIN) with `args`,
// for at most 30 s, with `input` on its standard input.
Finished runAdmin(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& input = {});

}  // namespace corvane::testing

/*
 * Runs the server and admin binaries as child processes and follows them to their end. The
 * constructor spawns the child with its output going to files in outputDir_, so the text can be
 * read while it runs and no pipe can fill up and block it. running() is where the child is reaped
 * and its result stored in status_; waiting, stopping and destruction all go through it.
 * startServing() picks a port, spawns and polls /health, while runAdmin() runs a command to
 * completion.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace corvane::testing {
namespace {

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string serverBinary() {
  const char* path = std::getenv("CORVANE_SERVER");
  if (path == nullptr || *path == '\0') throw std::runtime_error("CORVANE_SERVER is not set");
  return path;
}

std::string adminBinary() {
  if (const char* path = std::getenv("CORVANE_ADMIN"); path != nullptr && *path != '\0') return path;
  const std::string server = serverBinary();
  // "/b/server" gives "/b/corvane-admin". Without a slash rfind() returns npos, which plus 1 wraps
  // to 0, leaving the bare name.
  return server.substr(0, server.rfind('/') + 1) + "corvane-admin";
}

// Owns a socket for the few lines that use it bare.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Setting -1 keeps the destructor from closing the number again, when it may already belong to
  // another descriptor.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An exit code stays as it is, 0 to 255, and a signal becomes negative: a child ended by SIGKILL
// gives -9.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

}  // namespace

int freePort() {
  // Handing out a port that was merely free leaves it to the next automatic choice of any process
  // (ctest runs many at once, and loads open thousands of client sockets), which then takes the
  // server's port first. A port left with a connection in TIME_WAIT is kept off every automatic
  // choice for a minute, while the server, binding with SO_REUSEADDR, may take it.
  auto check = [](bool ok) {
    if (!ok) throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  };
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  check(listener.get() >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // SO_REUSEADDR only after the automatic bind, so that the choice itself is not relaxed; the
  // accepted socket inherits it, and with it its TIME_WAIT.
  const int on = 1;
  // Port 0 in `address` asks the kernel to choose, and getsockname() writes the choice back, for
  // connect() and the return value to use. The && chain stops at the first failure, so check()
  // reports that call's errno.
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::listen(listener.get(), 1) == 0);
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
  check(client.get() >= 0 &&
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  FileDescriptor accepted(::accept(listener.get(), nullptr, nullptr));
  check(accepted.get() >= 0);
  accepted.reset();  // the side that closes first keeps the TIME_WAIT on the port
  char end = 0;
  // Blocks until the other side's close arrives; a reset would make read() return -1 instead of 0.
  check(::read(client.get(), &end, 1) == 0);  // its FIN arrived: the close was not a reset
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(Options options, std::string binary, std::string input) {
  if (binary.empty()) binary = serverBinary();
  // Stops one short of the end, so that "-port" as the last argument has no value to read.
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i) {
    if (options.args[i] == "-port") port_ = std::atoi(options.args[i + 1].c_str());
  }
  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  // argv only points into argStore, which therefore has to be complete before this and stay
  // unchanged until posix_spawn() returns. envp depends on envStore in the same way.
  std::vector<char*> argv;
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [key, value] : options.env) {
      // Compares the whole name before '=', so an override of PATH does not drop PATHS. Overridden
      // entries are left out here and added once below.
      replaced = replaced || text.substr(0, text.find('=')) == key;
    }
    if (!replaced) envStore.emplace_back(text);
  }
  for (const auto& [key, value] : options.env) envStore.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(),
      O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputDir_.file("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, outputDir_.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so a relative `input` path is still opened from
  // the test's own directory.
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The destructor does not run for an object whose constructor throws, so pid_ is not used after
  // a failed spawn.
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

ServerProcess::~ServerProcess() {
  // The child is killed and reaped before the members, outputDir_ among them, are destroyed.
  if (running()) stop(SIGKILL);
}

std::unique_ptr<ServerProcess> ServerProcess::startServing(
    std::string location, std::vector<std::pair<std::string, std::string>> env,
    std::vector<std::string> extraArgs) {
  int port = freePort();
  Options options;
  options.args = {"-port", std::to_string(port), "-db", std::move(location)};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.env = std::move(env);
  auto process = std::make_unique<ServerProcess>(std::move(options));
  // The result is not checked here: the process is returned even when it never became ready, so
  // that the caller can test ready() and show stderrText().
  process->waitReady(port);
  return process;
}

bool ServerProcess::running() {
  // A child can be reaped only once, so the stored status has to answer every later call.
  if (status_) return false;
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return done == 0;
}

bool ServerProcess::waitReady(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that exits during startup ends the wait at once instead of using up the timeout.
    if (!running()) return false;
    // A new client each round, because an HttpClient connects only in its constructor.
    HttpClient client(port);
    auto answer = client.request("GET", "/health");
    if (answer && answer->status == 200) return ready_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // A timeout leaves the child running; stop() and the destructor are what kill it.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

int ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // Asking running() first avoids signalling a process id that has been reaped and may have been
  // given to another process.
  if (running()) ::kill(pid_, signal);
  int status = wait(timeout);
  // -1 can mean a timeout or an end by signal 1, and running() tells which. After a forced kill
  // the result is still -1, so the caller sees that the child did not stop in time.
  if (status == -1 && running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  return status;
}

std::string ServerProcess::stdoutText() const { return readFile(outputDir_.file("stdout")); }
std::string ServerProcess::stderrText() const { return readFile(outputDir_.file("stderr")); }

Finished runAdmin(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env, const std::string& input) {
  TempDir inputDir;
  const std::string inputFile = inputDir.file("stdin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(inputFile, std::ios::binary) << input;
  ServerProcess admin({.args = std::move(args), .env = std::move(env), .workingDir = {}},
                      adminBinary(), inputFile);
  Finished finished;
  // After a timeout the status is -1, the texts hold what was written so far, and the destructor
  // of `admin` kills the child.
  finished.status = admin.wait(std::chrono::seconds(30));
  finished.out = admin.stdoutText();
  finished.err = admin.stderrText();
  return finished;
}

}  // namespace corvane::testing

// corvane-admin: manages a store's access tokens and webhooks, and exports and imports its content. Parses the
// command line, opens the store at -db as corvane-server does, runs the one command and exits: 0
// on success, 1 when the command failed, 2 when the command line is wrong.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "admin/command_line.h"
#include "admin/export_command.h"
#include "admin/import_command.h"
#include "admin/progress.h"
#include "admin/token_commands.h"
#include "admin/webhook_commands.h"
#include "db/database.h"
#include "db/location_mask.h"

namespace {

using namespace corvane;

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Who runs the program, recorded as a new token's maker.
std::string currentUser() {
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return "uid " + std::to_string(geteuid());
}

int run(int argc, char** argv) {
  // Messages name the program as it is known, whatever path it was run by.
  std::string program = argc > 0 ? argv[0] : "corvane-admin";
  program.erase(0, program.rfind('/') + 1);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = admin::parseCommandLine(args);
  if (!parsed) {
    print(stderr, program + ": " + parsed.error() + "\n" + admin::usageText(program));
    return 2;
  }
  if (std::holds_alternative<admin::ShowHelp>(parsed->command)) {
    print(stdout, admin::usageText(program));
    return 0;
  }
  const std::string& location = parsed->location;
  // Its few statements run unnamed, which also passes through a pooler in transaction mode.
  auto database = db::NewDatabase(location, {.prepareStatements = false});
  if (!database) {
    print(stderr, program + ": failed to open the store: " +
                      db::maskLocationIn(database.error().message(), location) + "\n");
    return 1;
  }
  admin::Progress progress(stderr, program);
  Result<admin::Printed> printed = [&]() -> Result<admin::Printed> {
    if (const auto* exported = std::get_if<admin::ExportStore>(&parsed->command)) {
      return admin::exportStore(**database, *exported, stdout, progress);
    }
    if (const auto* imported = std::get_if<admin::ImportStore>(&parsed->command)) {
      return admin::importStore(**database, *imported, stdin, progress);
    }
    const admin::Command& command = parsed->command;
    if (std::holds_alternative<admin::AddWebhook>(command) ||
        std::holds_alternative<admin::ListWebhooks>(command) ||
        std::holds_alternative<admin::RemoveWebhook>(command)) {
      return admin::runWebhookCommand(**database, command, currentUser());
    }
    return admin::runCommand(**database, command, currentUser());
  }();
  Status closed = (*database)->Close();
  if (!printed) {
    print(stderr, program + ": " + db::maskLocationIn(printed.error().message(), location) + "\n");
    return 1;
  }
  print(stdout, printed->out);
  print(stderr, printed->note);
  if (!closed) {
    print(stderr, program + ": failed to close the store: " +
                      db::maskLocationIn(closed.error().message(), location) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

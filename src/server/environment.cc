#include "server/environment.h"

#include <string>
#include <string_view>

namespace corvane::server {

Result<EnvironmentSettings> readEnvironment(const EnvironmentLookup& lookup) {
  EnvironmentSettings settings;
  if (const char* origins = lookup("CORVANE_ALLOWED_ORIGINS")) {
    Result<api::AllowedOrigins> parsed = api::AllowedOrigins::parse(origins);
    if (!parsed) return parsed.error().wrap("CORVANE_ALLOWED_ORIGINS");
    settings.origins = std::move(*parsed);
  }
  if (const char* privateReads = lookup("CORVANE_PRIVATE_READS")) {
    const std::string_view value(privateReads);
    if (value != "0" && value != "1") {
      return Error("CORVANE_PRIVATE_READS: \"" + std::string(value) + "\" is neither 0 nor 1");
    }
    settings.privateReads = value == "1";
  }
  return settings;
}

}  // namespace corvane::server

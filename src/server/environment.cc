#include "server/environment.h"

namespace corvane::server {

Result<EnvironmentSettings> readEnvironment(const EnvironmentLookup& lookup) {
  EnvironmentSettings settings;
  if (const char* origins = lookup("CORVANE_ALLOWED_ORIGINS")) {
    Result<api::AllowedOrigins> parsed = api::AllowedOrigins::parse(origins);
    if (!parsed) return parsed.error().wrap("CORVANE_ALLOWED_ORIGINS");
    settings.origins = std::move(*parsed);
  }
  return settings;
}

}  // namespace corvane::server

// How the webhook deliveries of a server are timed: the tunables of base/tuning.h, which the
// CORVANE_WEBHOOK_* settings may change (server/environment.h).
//
// Thread safety: a plain value.
#pragma once

#include <chrono>

#include "base/tuning.h"

namespace corvane::webhooks {

struct DeliverySettings {
  std::chrono::milliseconds timeout = tuning::kWebhookTimeout;
  std::chrono::milliseconds retryDelay = tuning::kWebhookRetryDelay;
  std::chrono::milliseconds retryFor = tuning::kWebhookRetryFor;
  std::chrono::milliseconds pollInterval = tuning::kWebhookPollInterval;
};

}  // namespace corvane::webhooks

// Who may do what through the content API. While a token is in force (access control is on),
// every write needs a token that is not read-only and is for the item's site, and with private
// reads every read needs a token for the site it reads; a presented token that is unknown or
// revoked is refused on any route, so that its client notices. A handler asks twice:
// authenticate() before anything of the request's body is read (the 401), authorize() once the
// site is known (the 403). Without a registry, or while no token is in force, everyone may do
// everything and the editor is whom the request names.
//
// Thread safety: shared by all request threads; the registry answers them without a lock.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "access/token_registry.h"
#include "api/answers.h"
#include "http/message.h"

namespace corvane::api {

enum class Operation { kRead, kWrite };

// Who makes a request, as authenticate() found it.
struct Caller {
  bool checked = false;                        // access control was on
  std::shared_ptr<const access::Token> token;  // the token presented; null when none was
};

class AccessPolicy {
 public:
  // Open to everyone.
  AccessPolicy() = default;
  // `registry` must outlive the policy; `privateReads`: reads need a token too.
  AccessPolicy(access::TokenRegistry& registry, bool privateReads)
      : registry_(&registry), privateReads_(privateReads) {}

  // Whether everyone may do everything now: no token is in force.
  bool open() const { return registry_ == nullptr || !registry_->enabled(); }

  // The caller; the 401 failure when the operation needs a token and none was presented, or when
  // the one presented is not in force.
  Outcome<Caller> authenticate(const http::Request& request, Operation operation) const;
  // The same for a request that may also present its token's secret in its query
  // (`querySecret`, empty for none), for the one route whose browser client cannot send headers;
  // a secret in both places is refused, as two Authorization fields are.
  Outcome<Caller> authenticate(const http::Request& request, Operation operation,
                               std::string_view querySecret) const;

  // The 403 failure when the caller's token may not do the operation on `siteId`.
  Outcome<std::monostate> authorize(const Caller& caller, std::string_view siteId,
                                    Operation operation) const;

 private:
  access::TokenRegistry* registry_ = nullptr;
  bool privateReads_ = false;
};

// The editor of a write: the name of the caller's token; without one, a non-empty "X-User-ID"
// header, else the body's member, else "anonymous".
std::string_view editorOf(const Caller& caller, const http::Request& request,
                          std::string_view bodyMember);

// The site of a read that its caller may read; the 401, 400 or 403 failure in that order. A
// querySecret is the token of a route that may take it from its query (AccessPolicy::authenticate).
Outcome<std::string_view> readableSiteOf(const AccessPolicy& access, const http::Request& request,
                                         std::string_view querySecret = {});

}  // namespace corvane::api

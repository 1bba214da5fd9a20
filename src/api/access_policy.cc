/*
 * Decides whether a request may go on and under which editor's name. authenticate() turns the
 * presented secret into a Caller, and authorize() then holds that Caller against the site and the
 * operation; readableSiteOf() runs both for a read. The Caller carries the outcome of the first
 * step to the second, so it must come from authenticate() for the same operation.
 */
#include "api/access_policy.h"

#include <boost/beast/core/string.hpp>

namespace corvane::api {
namespace {

Failure authenticationRequired() { return Failure{401, "Authentication required"}; }

// The secret of an "Authorization: Bearer SECRET" field; empty for any other form.
std::string_view bearerSecret(std::string_view field) {
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that index 6 exists. For "Bearer abc" the character there is the
  // space, the six before it match in any case, and " abc" is left to trim.
  if (field.size() <= kScheme.size() || field[kScheme.size()] != ' ' ||
      !boost::beast::iequals(field.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  std::string_view secret = field.substr(kScheme.size());
  const std::size_t start = secret.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  secret.remove_prefix(start);
  // The token68 form: one word.
  if (secret.find_first_of(" \t") != std::string_view::npos) return {};
  return secret;
}

}  // namespace

Outcome<Caller> AccessPolicy::authenticate(const http::Request& request,
                                           Operation operation) const {
  return authenticate(request, operation, {});
}

Outcome<Caller> AccessPolicy::authenticate(const http::Request& request, Operation operation,
                                           std::string_view querySecret) const {
  // While the policy is open a presented secret is not even looked up, and the unchecked Caller
  // passes authorize() too.
  if (open()) return Caller{};
  const auto fields = request.headers.equal_range("Authorization");
  std::string_view secret = querySecret;
  if (fields.first == fields.second) {
    if (secret.empty()) {
      // With no secret at all, only a read while reads are public gets past this line.
      if (operation == Operation::kWrite || privateReads_) return authenticationRequired();
      return Caller{.checked = true, .token = nullptr};
    }
  } else {
    // Two fields would leave it open which one names the caller.
    if (!secret.empty() || std::next(fields.first) != fields.second)
      return authenticationRequired();
    secret = bearerSecret(fields.first->value());
    if (secret.empty()) return authenticationRequired();
  }
  std::shared_ptr<const access::Token> token = registry_->find(secret);
  if (!token) return authenticationRequired();
  return Caller{.checked = true, .token = std::move(token)};
}

Outcome<std::monostate> AccessPolicy::authorize(const Caller& caller, std::string_view siteId,
                                                Operation operation) const {
  const bool needsToken = operation == Operation::kWrite || privateReads_;
  // This asks what authenticate() saw, not open() again: if a token comes into force between the
  // two calls, a caller let in before has a null token, which must not be dereferenced below.
  if (!caller.checked || !needsToken) return std::monostate();
  // authenticate() let no caller without a token through to an operation that needs one.
  const access::Token& token = *caller.token;
  if ((operation == Operation::kWrite && token.readOnly) || !token.covers(siteId)) {
    return Failure{403, "Not allowed for this site"};
  }
  return std::monostate();
}

Outcome<std::string_view> readableSiteOf(const AccessPolicy& access, const http::Request& request,
                                         std::string_view querySecret) {
  if (access.open()) return requiredSiteIdOf(request);  // the common case, at no cost
  auto caller = access.authenticate(request, Operation::kRead, querySecret);
  if (!caller) return caller.error();
  // The site is looked at only after authentication, so a caller with a bad token gets the 401
  // even when the site is missing.
  auto siteId = requiredSiteIdOf(request);
  if (!siteId) return siteId.error();
  if (auto allowed = access.authorize(*caller, *siteId, Operation::kRead); !allowed)
    return allowed.error();
  return siteId;
}

std::string_view editorOf(const Caller& caller, const http::Request& request,
                          std::string_view bodyMember) {
  // The token's name wins, so a client with a token cannot write under another name through the
  // header or body. The result is a view: the caller, request and body must outlive its use.
  if (caller.token) return caller.token->name;
  std::string_view header = request.header("X-User-ID");
  if (!header.empty()) return header;
  if (!bodyMember.empty()) return bodyMember;
  return "anonymous";
}

}  // namespace corvane::api

/*
 * Turns content API operations into HTTP requests and their replies into answers that tests can
 * inspect. The operations build a target and a JSON body, escaping each value on the way, and go
 * through call(), which copies out status and body and parses JSON where it is declared.
 */
#include "support/api_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>  // header-only use of the JSON library, compiled once here

namespace corvane::testing {

// Needs an answer whose JSON is an object with a string under key; at() throws when the key is
// absent.
std::string ApiAnswer::text(std::string_view key) const {
  return std::string(json.at(key).as_string());
}

ApiAnswer ApiClient::call(std::string_view method, std::string_view target, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto response = client_->request(method, target, body, headers);
  ApiAnswer answer;
  // Without a response the status stays 0, which no HTTP reply has.
  if (!response) return answer;
  answer.status = response->status;
  answer.body = response->body;
  auto type = response->header("Content-Type");
  // The type must match exactly; with a charset added, json would stay null.
  if (type && *type == "application/json" && !answer.body.empty()) {
    boost::system::error_code ec;
    // With an error code parse does not throw: malformed JSON gives null.
    answer.json = boost::json::parse(answer.body, ec);
  }
  // Moved last, since the lines above still read from the response.
  answer.raw = std::move(*response);
  return answer;
}

ApiAnswer ApiClient::create(std::string_view site, std::string_view id, std::string_view value,
                            std::string_view type, std::string_view editor) {
  std::string body = "{\"id\":" + jsonText(id) + ",\"site_id\":" + jsonText(site) +
                     ",\"value\":" + jsonText(value) + ",\"type\":" + jsonText(type);
  // An empty editor leaves the member out instead of sending an empty string.
  if (!editor.empty()) body += ",\"created_by\":" + jsonText(editor);
  body += "}";
  return call("POST", "/api/content", body);
}

ApiAnswer ApiClient::update(std::string_view site, std::string_view id, std::string_view value,
                            std::string_view editor) {
  std::string body = "{\"value\":" + jsonText(value);
  if (!editor.empty()) body += ",\"updated_by\":" + jsonText(editor);
  body += "}";
  return call("PUT", "/api/content/" + encode(id) + "?site_id=" + encode(site), body);
}

ApiAnswer ApiClient::versions(std::string_view site, std::string_view id, std::string_view limit) {
  std::string target = "/api/content/" + encode(id) + "/versions?site_id=" + encode(site);
  if (!limit.empty()) target += "&limit=" + encode(limit);
  return call("GET", target);
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Bytes above 127 may be negative as char, which isalnum does not accept and which would spoil
    // the index into kHex. A space, 0x20, gives digits 2 and 0: "%20".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string jsonText(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace corvane::testing

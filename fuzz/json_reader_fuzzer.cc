// The JSON reader of request bodies, on any bytes. Properties: it never crashes or reads out of
// bounds; every text it fills is valid UTF-8 (the repair); and it agrees with Boost.JSON, an
// independent parser, on which bodies are well-formed up to the end of their first value.
#include <boost/json/src.hpp>  // header-only use of the JSON library, compiled once here
#include <boost/json/stream_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "api/records.h"
#include "fuzz_check.h"
#include "utf8_oracle.h"

namespace {

using namespace corvane;
namespace json = boost::json;

// The nesting up to which Boost.JSON is asked to judge a body; it recurses, ours does not, so
// deeper bodies are left to the reader alone.
constexpr std::size_t kReferenceDepth = 512;

enum class Reference { kAccepts, kRefuses, kNoVerdict };

// Whether the body may hold an escaped surrogate (\uD800 to \uDFFF), which Boost.JSON refuses
// when it stands alone and the reader repairs. Errs on the side of yes.
bool mayEscapeSurrogate(std::string_view body) {
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos;
       at = body.find("\\u", at + 1)) {
    const std::string_view hex = body.substr(at + 2, 2);
    if (hex.size() == 2 && (hex[0] == 'd' || hex[0] == 'D') &&
        std::string_view("89abcdefABCDEF").find(hex[1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether Boost.JSON takes the body's first value as an object or null.
Reference referenceVerdict(std::string_view body) {
  if (mayEscapeSurrogate(body)) return Reference::kNoVerdict;
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // the reader repairs such bytes instead of refusing them
  options.max_depth = kReferenceDepth;
  json::stream_parser parser({}, options);
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);  // a body that ends inside its first value
  // Limits of Boost.JSON's own, not faults of the text.
  for (const json::error limit :
       {json::error::too_deep, json::error::exponent_overflow, json::error::object_too_large,
        json::error::array_too_large, json::error::key_too_large, json::error::string_too_large}) {
    if (ec == limit) return Reference::kNoVerdict;
  }
  if (ec) return Reference::kRefuses;
  const json::value value = parser.release();
  return value.is_object() || value.is_null() ? Reference::kAccepts : Reference::kRefuses;
}

template <class Record, class... Texts>
void readRecord(std::string_view body, Record& record, const Texts&... texts) {
  if (!api::readRequestBody(body, record)) return;
  for (const std::string* text : {&texts...}) FUZZ_CHECK(fuzz::isValidUtf8(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const Status skipped = api::readJsonObject(body, {});  // every member checked and skipped
  switch (referenceVerdict(body)) {
    case Reference::kAccepts:
      FUZZ_CHECK(skipped.ok());
      break;
    case Reference::kRefuses:
      FUZZ_CHECK(!skipped.ok());
      break;
    case Reference::kNoVerdict:
      break;
  }

  api::CreateContentRequest create;
  readRecord(body, create, create.ID, create.SiteID, create.Value, create.Type, create.CreatedBy);
  api::UpdateContentRequest update;
  readRecord(body, update, update.Value, update.Type, update.UpdatedBy);
  api::RollbackContentRequest rollback;
  readRecord(body, rollback, rollback.RolledBackBy);
  return 0;
}

// The JSON writer of answers, on any bytes. Properties: whatever the text, the writer makes valid
// JSON (strict UTF-8, as Boost.JSON reads it) that holds none of the characters answers must not
// carry raw, and that reads back, through Boost.JSON and through the server's own reader, to the
// text with each invalid byte replaced by U+FFFD. A whole record written from the input's pieces
// either reads back field for field or was refused for a time that cannot be written.
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // header-only use of the JSON library, compiled once here
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "api/records.h"
#include "base/local_time.h"
#include "fuzz_check.h"
#include "utf8_oracle.h"

namespace {

using namespace corvane;
namespace json = boost::json;

void checkString(std::string_view text) {
  std::string written;
  api::appendJsonString(written, text);
  for (const char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos);

  const std::string repaired = fuzz::repairUtf8(text);
  json::error_code ec;
  const json::value parsed = json::parse(written, ec);
  FUZZ_CHECK(!ec && parsed.is_string());
  FUZZ_CHECK(std::string_view(parsed.get_string()) == repaired);

  std::string readBack;
  const api::JsonField fields[] = {{"value", &readBack}};
  FUZZ_CHECK(api::readJsonObject("{\"value\":" + written + "}", fields).ok());
  FUZZ_CHECK(readBack == repaired);
}

// The input as a record: an 8-byte time, then texts separated by NUL bytes.
api::ContentItem itemFrom(std::string_view input) {
  api::ContentItem item;
  if (input.size() >= sizeof(std::int64_t)) {
    std::memcpy(&item.CreatedAt, input.data(), sizeof(std::int64_t));
    input.remove_prefix(sizeof(std::int64_t));
  }
  item.UpdatedAt = item.CreatedAt / 2;
  std::string* texts[] = {&item.ID, &item.SiteID, &item.Value, &item.Type, &item.LastEditedBy};
  for (std::string* text : texts) {
    const std::size_t end = input.find('\0');
    *text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return item;
}

bool timeWritable(std::int64_t unixSeconds) {
  std::string ignored;
  return appendRfc3339Local(ignored, unixSeconds);
}

void checkItem(const api::ContentItem& item) {
  std::string written;
  if (!api::appendJson(written, item)) {
    FUZZ_CHECK(!timeWritable(item.CreatedAt) || !timeWritable(item.UpdatedAt));
    return;
  }
  json::error_code ec;
  const json::value parsed = json::parse(written, ec);
  FUZZ_CHECK(!ec && parsed.is_object());
  const json::object& object = parsed.get_object();
  constexpr std::string_view kKeys[] = {"id",         "site_id",    "value",         "type",
                                        "created_at", "updated_at", "last_edited_by"};
  FUZZ_CHECK(object.size() == std::size(kKeys));
  std::size_t at = 0;
  for (const auto& member : object) FUZZ_CHECK(member.key() == kKeys[at++]);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"id", &item.ID},
      {"site_id", &item.SiteID},
      {"value", &item.Value},
      {"type", &item.Type},
      {"last_edited_by", &item.LastEditedBy}};
  for (const auto& [key, text] : texts) {
    const json::value& member = object.at(key);
    FUZZ_CHECK(member.is_string() &&
               std::string_view(member.get_string()) == fuzz::repairUtf8(*text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a half-hour offset and daylight saving time exercises every part of the time text.
  setenv("TZ", "America/St_Johns", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  checkItem(itemFrom(input));
  return 0;
}

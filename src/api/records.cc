/*
 * Turns content records into JSON text and request bodies back into records. Each appendJson
 * estimates the size, reserves it in the caller's string and lets a JsonWriter add to what is
 * there; the two lists share writeList, which is handed the function for one record. A time that
 * the writer refuses stops the work at once and leaves unfinished JSON in the string, so the
 * result must be checked before the text is used. The readRequestBody overloads tie each key to a
 * field and leave the parsing to readJsonObject.
 */
#include "api/records.h"

#include "api/json_reader.h"
#include "api/json_writer.h"

namespace corvane::api {
namespace {

// What a record's JSON takes besides its texts: keys, quotes, punctuation and two instants, some
// 150 bytes. Reserving texts and this once spares the answer's growth copies.
constexpr std::size_t kRecordFrame = 160;

// An estimate, not a bound: texts are counted as stored, and a character that JSON must escape,
// such as a quote, takes more room; the string then grows as usual.
std::size_t plainSize(const ContentItem& item) {
  return kRecordFrame + item.ID.size() + item.SiteID.size() + item.Value.size() + item.Type.size() +
         item.LastEditedBy.size();
}

std::size_t plainSize(const ContentVersion& version) {
  return kRecordFrame + version.ContentID.size() + version.SiteID.size() + version.Value.size() +
         version.Type.size() + version.CreatedBy.size();
}

bool writeItem(JsonWriter& json, const ContentItem& item) {
  json.beginObject();
  json.key("id");
  json.string(item.ID);
  json.key("site_id");
  json.string(item.SiteID);
  json.key("value");
  json.string(item.Value);
  json.key("type");
  json.string(item.Type);
  json.key("created_at");
  if (!json.time(item.CreatedAt)) return false;
  json.key("updated_at");
  if (!json.time(item.UpdatedAt)) return false;
  json.key("last_edited_by");
  json.string(item.LastEditedBy);
  json.endObject();
  return true;
}

bool writeVersion(JsonWriter& json, const ContentVersion& version) {
  json.beginObject();
  json.key("version_id");
  json.integer(version.VersionID);
  json.key("content_id");
  json.string(version.ContentID);
  json.key("site_id");
  json.string(version.SiteID);
  json.key("value");
  json.string(version.Value);
  json.key("type");
  json.string(version.Type);
  json.key("created_at");
  if (!json.time(version.CreatedAt)) return false;
  json.key("created_by");
  json.string(version.CreatedBy);
  json.endObject();
  return true;
}

template <class Record, class WriteOne>
bool writeList(std::string& out, JsonKey key, const std::vector<Record>& records,
               WriteOne writeOne) {
  // The 32 bytes cover the wrapper, such as the 15 of {"versions":[]}. Two records with 100 bytes
  // of text each reserve 32 + 2 * 260 = 552 bytes past what out already holds.
  std::size_t size = out.size() + 32;
  for (const Record& record : records) size += plainSize(record);
  out.reserve(size);
  JsonWriter json(out);
  json.beginObject();
  json.key(key);
  json.beginArray();
  // The first record that fails ends the list; with no records the loop is skipped and the array
  // is written empty.
  for (const Record& record : records) {
    if (!writeOne(json, record)) return false;
  }
  json.endArray();
  json.endObject();
  return true;
}

}  // namespace

bool appendJson(std::string& out, const ContentItem& item) {
  out.reserve(out.size() + plainSize(item));
  JsonWriter json(out);
  return writeItem(json, item);
}

bool appendJson(std::string& out, const ContentResponse& response) {
  return writeList(out, "content", response.Content, writeItem);
}

bool appendJson(std::string& out, const ContentVersionsResponse& response) {
  return writeList(out, "versions", response.Versions, writeVersion);
}

Status readRequestBody(std::string_view body, CreateContentRequest& request) {
  // The table holds addresses inside request, so it must not outlive it; here it serves this one
  // call.
  const JsonField fields[] = {
      {"id", &request.ID},       {"site_id", &request.SiteID},        {"value", &request.Value},
      {"type", &request.Type},   {"created_by", &request.CreatedBy},
  };
  return readJsonObject(body, fields);
}

Status readRequestBody(std::string_view body, UpdateContentRequest& request) {
  const JsonField fields[] = {
      {"value", &request.Value}, {"type", &request.Type}, {"updated_by", &request.UpdatedBy}};
  return readJsonObject(body, fields);
}

Status readRequestBody(std::string_view body, RollbackContentRequest& request) {
  // One address is of an integer and the other of a string; JsonField takes either.
  const JsonField fields[] = {{"version_id", &request.VersionID},
                              {"rolled_back_by", &request.RolledBackBy}};
  return readJsonObject(body, fields);
}

}  // namespace corvane::api

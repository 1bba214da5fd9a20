/*
 * Writes and reads the lines of an export. Each appendLine() adds one JSON object and a newline to
 * the caller's string. readLine() goes the other way: it reads every known member into one
 * Members, finds out which were absent, and then lets the kind decide which are required and which
 * struct is built. The member names written here must match the table in readMembers(). No state
 * is kept between lines, so their order and the counts of the end line are for the caller to
 * check.
 */
#include "admin/transfer_format.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "base/quoted.h"

namespace corvane::admin {
namespace {

// What a text field holds when its line has no such member: the reader repairs every text it
// reads into valid UTF-8, so no text read can be this lone byte.
constexpr std::string_view kAbsentText = "\xFF";

// Every member any kind of line has; each kind uses its own.
struct Members {
  // These initial values do not mark absence: readMembers() puts its own marks in every field
  // before it reads.
  std::string kind, format, site, id, contentId, value, type, lastEditedBy, createdBy;
  std::int64_t version = 0, versionId = 0, createdAt = 0, updatedAt = 0, items = 0, versions = 0;
};

// Reads text into members, each integer that is absent left as `absent`.
Status readMembers(std::string_view text, Members& m, std::int64_t absent) {
  // The marks go in before the read, so that a field which still holds its mark afterwards is one
  // the read did not fill. A field added to Members needs a place in one of these two loops and in
  // the table below.
  for (std::string* field : {&m.kind, &m.format, &m.site, &m.id, &m.contentId, &m.value, &m.type,
                             &m.lastEditedBy, &m.createdBy}) {
    field->assign(kAbsentText);
  }
  for (std::int64_t* field :
       {&m.version, &m.versionId, &m.createdAt, &m.updatedAt, &m.items, &m.versions}) {
    *field = absent;
  }
  // One table serves all kinds, because the kind is itself a member and is known only after the
  // read. readLine() does not look at members that the line's kind has no use for.
  const api::JsonField fields[] = {
      {"kind", &m.kind},
      {"format", &m.format},
      {"version", &m.version},
      {"site_id", &m.site},
      {"id", &m.id},
      {"version_id", &m.versionId},
      {"content_id", &m.contentId},
      {"type", &m.type},
      {"created_at", &m.createdAt},
      {"updated_at", &m.updatedAt},
      {"last_edited_by", &m.lastEditedBy},
      {"created_by", &m.createdBy},
      {"value", &m.value},
      {"items", &m.items},
      {"versions", &m.versions},
  };
  return api::readJsonObject(text, fields);
}

// Which integer members the line lacks: those left at a value that no member can be absent as,
// found by reading again with another one where the first was met.
Result<std::vector<std::string_view>, std::string> readLineMembers(std::string_view text,
                                                                    Members& m) {
  // An integer has no value to spare as a mark, so two reads with different marks settle it. A
  // version_id that really is the lowest 64-bit number shows that number after both reads and
  // counts as present; an absent one shows the lowest after the first read and the highest after
  // the second.
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kSecond = std::numeric_limits<std::int64_t>::max();
  if (Status read = readMembers(text, m, kFirst); !read) {
    return "not a JSON object of an export: " + read.error().message();
  }
  const auto integers = [](Members& members) {
    return std::array<std::pair<std::string_view, std::int64_t*>, 6>{{
        {"version", &members.version},
        {"version_id", &members.versionId},
        {"created_at", &members.createdAt},
        {"updated_at", &members.updatedAt},
        {"items", &members.items},
        {"versions", &members.versions},
    }};
  };
  std::vector<std::string_view> absent;
  bool again = false;
  // The second read is skipped only when all six integers came out different from the first mark.
  // An item line uses just two of them, so it is normally read twice.
  for (const auto& [name, field] : integers(m)) again = again || *field == kFirst;
  if (!again) return absent;
  Members second;
  if (Status read = readMembers(text, second, kSecond); !read) return read.error().message();
  // Both arrays come from the same function, so index i names the same member in each.
  auto firsts = integers(m);
  auto seconds = integers(second);
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    if (*firsts[i].second == kFirst && *seconds[i].second == kSecond) absent.push_back(firsts[i].first);
  }
  return absent;
}

// The first member of `wanted` that the line lacks, as a message.
std::optional<std::string> missing(std::string_view kind,
                                   std::initializer_list<std::pair<std::string_view, const std::string*>> texts,
                                   std::initializer_list<std::string_view> integers,
                                   const std::vector<std::string_view>& absentIntegers) {
  // Texts are checked before integers, each in the order listed, so a line that lacks several
  // members is told of one. An empty text passes, as it differs from the mark.
  for (const auto& [name, field] : texts) {
    if (*field == kAbsentText) return "a line of kind " + std::string(kind) + " needs " + std::string(name);
  }
  for (std::string_view name : integers) {
    for (std::string_view absent : absentIntegers) {
      if (absent == name) {
        return "a line of kind " + std::string(kind) + " needs " + std::string(name) + ", a whole number";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void appendLine(std::string& out, const ExportHeader& header) {
  api::JsonWriter json(out, api::Repair::kCharacter);
  json.beginObject();
  json.key("kind");
  json.string("header");
  json.key("format");
  json.string(kFormatName);
  json.key("version");
  json.integer(kFormatVersion);
  // The member is left out for a whole store rather than written empty, because readLine() takes
  // its presence alone to mean an export of one site.
  if (header.site) {
    json.key("site_id");
    json.string(*header.site);
  }
  json.endObject();
  // JSON strings can hold a newline only as an escape, so this raw one cannot be confused with a
  // newline inside a value.
  out.push_back('\n');
}

// Every member is written even when its text is empty, since readLine() refuses an item line that
// lacks one.
void appendLine(std::string& out, const db::Content& item) {
  api::JsonWriter json(out, api::Repair::kCharacter);
  json.beginObject();
  json.key("kind");
  json.string("item");
  json.key("site_id");
  json.string(item.SiteID);
  json.key("id");
  json.string(item.ID);
  json.key("type");
  json.string(item.Type);
  json.key("created_at");
  json.integer(item.CreatedAt);
  json.key("updated_at");
  json.integer(item.UpdatedAt);
  json.key("last_edited_by");
  json.string(item.LastEditedBy);
  json.key("value");
  json.string(item.Value);
  json.endObject();
  out.push_back('\n');
}

// VersionID goes under "version_id" and ContentID under "content_id", because "version" is the
// header's format number and "id" belongs to item lines. As for items, readLine() requires every
// member written here.
void appendLine(std::string& out, const db::TransferVersion& version) {
  api::JsonWriter json(out, api::Repair::kCharacter);
  json.beginObject();
  json.key("kind");
  json.string("version");
  json.key("version_id");
  json.integer(version.VersionID);
  json.key("site_id");
  json.string(version.SiteID);
  json.key("content_id");
  json.string(version.ContentID);
  json.key("type");
  json.string(version.Type);
  json.key("created_at");
  json.integer(version.CreatedAt);
  json.key("created_by");
  json.string(version.CreatedBy);
  json.key("value");
  json.string(version.Value);
  json.endObject();
  out.push_back('\n');
}

// Zero counts are written out too, because readLine() requires both members.
void appendLine(std::string& out, const ExportEnd& end) {
  api::JsonWriter json(out, api::Repair::kCharacter);
  json.beginObject();
  json.key("kind");
  json.string("end");
  json.key("items");
  json.integer(end.items);
  json.key("versions");
  json.integer(end.versions);
  json.endObject();
  out.push_back('\n');
}

// Turns one line into the struct of its kind. Problems come back as plain text without a line
// number, which only the caller can know.
Result<ExportLine, std::string> readLine(std::string_view text) {
  Members m;
  auto absent = readLineMembers(text, m);
  if (!absent) return absent.error();
  // This comes before the comparisons below, which would otherwise report the mark as an unknown
  // kind.
  if (m.kind == kAbsentText) return std::string("a line of an export needs its kind");
  if (m.kind == "header") {
    // Presence is checked before the values; otherwise an absent version would be reported as
    // format version -9223372036854775808.
    if (auto lacks = missing(m.kind, {{"format", &m.format}}, {"version"}, *absent)) return *lacks;
    if (m.format != kFormatName) {
      return "format " + quoted(m.format) + " is not " + std::string(kFormatName);
    }
    // Only the exact version passes: while kFormatVersion is 1, both 0 and 2 are refused.
    if (m.version != kFormatVersion) {
      return "format version " + std::to_string(m.version) + " is not the one this program reads (" +
             std::to_string(kFormatVersion) + ")";
    }
    ExportHeader header;
    if (m.site != kAbsentText) header.site = std::move(m.site);
    return ExportLine(std::move(header));
  }
  if (m.kind == "item") {
    if (auto lacks = missing(m.kind,
                             {{"site_id", &m.site}, {"id", &m.id}, {"type", &m.type},
                              {"last_edited_by", &m.lastEditedBy}, {"value", &m.value}},
                             {"created_at", "updated_at"}, *absent)) {
      return *lacks;
    }
    // The texts are moved out of m, which is fine only because missing() has finished with them
    // and m is not read again.
    return ExportLine(db::Content{.ID = std::move(m.id),
                                  .SiteID = std::move(m.site),
                                  .Value = std::move(m.value),
                                  .Type = std::move(m.type),
                                  .CreatedAt = m.createdAt,
                                  .UpdatedAt = m.updatedAt,
                                  .LastEditedBy = std::move(m.lastEditedBy)});
  }
  if (m.kind == "version") {
    if (auto lacks = missing(m.kind,
                             {{"site_id", &m.site}, {"content_id", &m.contentId}, {"type", &m.type},
                              {"created_by", &m.createdBy}, {"value", &m.value}},
                             {"version_id", "created_at"}, *absent)) {
      return *lacks;
    }
    return ExportLine(db::TransferVersion{.VersionID = m.versionId,
                                          .ContentID = std::move(m.contentId),
                                          .SiteID = std::move(m.site),
                                          .Value = std::move(m.value),
                                          .Type = std::move(m.type),
                                          .CreatedAt = m.createdAt,
                                          .CreatedBy = std::move(m.createdBy)});
  }
  if (m.kind == "end") {
    // An end line with 0 items and 0 versions is accepted: both reads give 0 for these two, and
    // the four other integers are found absent but are not asked for here.
    if (auto lacks = missing(m.kind, {}, {"items", "versions"}, *absent)) return *lacks;
    return ExportLine(ExportEnd{m.items, m.versions});
  }
  return "unknown kind " + quoted(m.kind) + ": want header, item, version or end";
}

}  // namespace corvane::admin

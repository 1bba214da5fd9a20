/*
 * Imports an export in two passes over its lines. The first parses each line, runs it through
 * InputCheck and copies the item and version lines to a temporary file, while InputKeys collects
 * the keys with their line numbers. The second runs inside writeTransfer: checkKeys compares those
 * keys with the store, then writeInput deletes the replaced sites, parses the temporary file again
 * and inserts its rows in batches. The ascending order that InputCheck enforces is also what
 * checkKeys relies on for its range and binary search.
 */
#include "admin/import_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/transfer_format.h"
#include "base/quoted.h"
#include "base/tuning.h"

namespace corvane::admin {
namespace {

// Lets the unique_ptr close the stream on every return path; a file made by tmpfile() is deleted
// when it is closed.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The lines of a stream, each without its newline; a last line without one counts too.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  // getline() allocates and grows this buffer with malloc, so it is released with free. Copying is
  // deleted because two readers would free the same buffer.
  ~LineReader() { std::free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; none after the last.
  Result<std::optional<std::string_view>> next() {
    // Cleared so that the message below can't show an error left over from an earlier call.
    errno = 0;
    const ssize_t length = getline(&buffer_, &capacity_, in_);
    // getline() returns -1 both at the end of the input and on a read error; only ferror() tells
    // them apart. An empty line is neither: it has length 1 for its newline and comes back as an
    // empty view.
    if (length < 0) {
      if (std::ferror(in_) != 0) return Error(std::string("failed to read: ") + std::strerror(errno));
      return std::optional<std::string_view>();
    }
    ++number_;
    // Built from the length getline() returned, so a NUL byte inside the line doesn't cut it
    // short.
    std::string_view line(buffer_, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::optional<std::string_view>(line);
  }

  // The number of the line next() gave last, from 1.
  std::int64_t number() const { return number_; }

 private:
  std::FILE* in_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::int64_t number_ = 0;
};

// What the input holds, as the store is checked against it, with the line of each key.
struct InputKeys {
  // Grouped by site because checkKeys asks the store for one site's ids at a time and looks each
  // up here.
  std::map<std::string, std::map<std::string, std::int64_t>> items;  // site, id: line
  std::vector<std::pair<std::int64_t, std::int64_t>> versions;       // version id, line; ascending
  std::set<std::string> sites;                                       // of every item and version
};

// What a store can hold, which the input is checked against before anything is written.
struct StoreLimits {
  // Both values come from the constants of the open store's query type, so the same input may be
  // accepted by one kind of store and refused by another.
  bool textsHoldNul;
  std::int64_t maxVersionId;
};

std::string itemName(const db::Content& item) {
  return "item " + quoted(item.ID) + " of site " + quoted(item.SiteID);
}

// The first text of `texts` that holds a NUL byte, named, as a refusal.
std::optional<std::string> nulIn(std::string_view what,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, text] : texts) {
    if (text.find('\0') != std::string_view::npos) {
      return std::string(what) + " holds a NUL byte in its " + std::string(name) +
             ", which a PostgreSQL store cannot hold";
    }
  }
  return std::nullopt;
}

// Checks each line as the import reads it: the header first, then the items in the order of
// their keys, then the versions in the order of their ids, then the end line with the counts.
class InputCheck {
 public:
  // Holds the state of one pass: take() must be given every line in input order, then finish() is
  // called once. A returned text is a refusal, and readInput stops at the first.
  explicit InputCheck(StoreLimits limits) : limits_(limits) {}

  // Why `line` may not stand where it does, or nothing.
  std::optional<std::string> take(const ExportLine& line, std::int64_t number) {
    if (ended_) return std::string("a line after the end line");
    if (!header_) {
      const auto* header = std::get_if<ExportHeader>(&line);
      if (header == nullptr) return std::string("an export begins with its header line");
      header_ = *header;
      return std::nullopt;
    }
    if (std::holds_alternative<ExportHeader>(line)) return std::string("a second header line");
    if (const auto* item = std::get_if<db::Content>(&line)) return takeItem(*item, number);
    if (const auto* version = std::get_if<db::TransferVersion>(&line)) {
      return takeVersion(*version, number);
    }
    // The other kinds of line have returned by now, so this get finds the end line. If it says 5
    // items and 2 versions but 4 and 2 were taken, the input is refused, which catches lines lost
    // from the middle.
    const auto& end = std::get<ExportEnd>(line);
    if (end.items != items_ || end.versions != versions_) {
      return "the end line counts " + std::to_string(end.items) + " items and " +
             std::to_string(end.versions) + " versions, but the input holds " +
             std::to_string(items_) + " and " + std::to_string(versions_);
    }
    ended_ = true;
    return std::nullopt;
  }

  // Why the input, read whole, is not a complete export, or nothing.
  std::optional<std::string> finish() const {
    // A first line other than a header is refused by take(), so a header still unset here means
    // that there was no line at all.
    if (!header_) return std::string("the input is empty: want an export of corvane-admin");
    if (!ended_) return std::string("the input ends before its end line: it was cut short");
    return std::nullopt;
  }

  InputKeys& keys() { return keys_; }

 private:
  std::optional<std::string> checkSite(std::string_view what, const std::string& site) {
    // A header without a site is an export of the whole store, and rows of any site pass.
    if (header_->site && site != *header_->site) {
      return std::string(what) + " is not of site " + quoted(*header_->site) +
             ", which the header names";
    }
    keys_.sites.insert(site);
    return std::nullopt;
  }

  std::optional<std::string> takeItem(const db::Content& item, std::int64_t number) {
    const std::string name = itemName(item);
    if (versions_ > 0) return name + " after the versions: the items come first";
    // Compares the site first, then the id, byte by byte: ("a", "z") comes before ("b", "a"), and
    // "Z" before "a". Using <= refuses a repeated key as well as a step backwards.
    if (lastItem_ && std::tie(item.SiteID, item.ID) <= std::tie(lastItem_->first, lastItem_->second)) {
      return name + " is not after the item before it: items are in the order of site and id, "
                    "each once";
    }
    if (item.Type != "text" && item.Type != "markdown" && item.Type != "link") {
      return name + ": type " + quoted(item.Type) + " is not text, markdown or link";
    }
    if (!limits_.textsHoldNul) {
      if (auto nul = nulIn(name, {{"id", item.ID}, {"site", item.SiteID}, {"value", item.Value},
                                  {"type", item.Type}, {"editor", item.LastEditedBy}})) {
        return nul;
      }
    }
    if (auto site = checkSite(name, item.SiteID)) return site;
    lastItem_.emplace(item.SiteID, item.ID);
    // The line number is kept so that a clash with the store, found only later, can still point at
    // the input line.
    keys_.items[item.SiteID].emplace(item.ID, number);
    ++items_;
    return std::nullopt;
  }

  std::optional<std::string> takeVersion(const db::TransferVersion& version, std::int64_t number) {
    const std::string name = "version " + std::to_string(version.VersionID) + " of item " +
                             quoted(version.ContentID) + " of site " + quoted(version.SiteID);
    if (version.VersionID < 1 || version.VersionID > limits_.maxVersionId) {
      return name + ": a version id of this store is from 1 to " +
             std::to_string(limits_.maxVersionId);
    }
    // Keeps the ids strictly ascending over all sites together, so keys_.versions is sorted
    // without duplicates and its front and back are the lowest and highest id.
    if (!keys_.versions.empty() && version.VersionID <= keys_.versions.back().first) {
      return name + " is not after the version before it: versions are in the order of their "
                    "ids, each once";
    }
    if (!limits_.textsHoldNul) {
      if (auto nul = nulIn(name, {{"item id", version.ContentID}, {"site", version.SiteID},
                                  {"value", version.Value}, {"type", version.Type},
                                  {"editor", version.CreatedBy}})) {
        return nul;
      }
    }
    if (auto site = checkSite(name, version.SiteID)) return site;
    keys_.versions.emplace_back(version.VersionID, number);
    ++versions_;
    return std::nullopt;
  }

  StoreLimits limits_;
  std::optional<ExportHeader> header_;
  std::optional<std::pair<std::string, std::string>> lastItem_;
  std::int64_t items_ = 0;
  std::int64_t versions_ = 0;
  bool ended_ = false;
  InputKeys keys_;
};

std::string lineError(std::int64_t number, std::string_view what) {
  return "line " + std::to_string(number) + ": " + std::string(what);
}

// Reads and checks the whole input, keeping its items and versions in `spool`.
Result<InputKeys> readInput(std::FILE* in, std::FILE* spool, StoreLimits limits,
                            Progress& progress) {
  InputCheck check(limits);
  LineReader lines(in);
  while (true) {
    auto text = lines.next();
    if (!text) return text.error();
    if (!*text) break;
    auto line = readLine(**text);
    if (!line) return Error(lineError(lines.number(), line.error()));
    if (auto refused = check.take(*line, lines.number())) {
      return Error(lineError(lines.number(), *refused));
    }
    const bool item = std::holds_alternative<db::Content>(*line);
    // Header and end lines have done their work once checked and aren't kept, so the temporary
    // file holds nothing but items and versions.
    if (!item && !std::holds_alternative<db::TransferVersion>(*line)) continue;
    // Keeps the line's own text, which is still valid because next() hasn't been called again. The
    // newline that LineReader removed is put back, so that the second pass can split the lines the
    // same way.
    if (std::fwrite((*text)->data(), 1, (*text)->size(), spool) != (*text)->size() ||
        std::fputc('\n', spool) == EOF) {
      return Error(std::string("failed to keep the input in a temporary file: ") +
                   std::strerror(errno));
    }
    item ? progress.item() : progress.version();
  }
  if (auto incomplete = check.finish()) return Error(*incomplete);
  return std::move(check.keys());
}

// Why the store may not take the input (a key it holds outside the sites replaced), or nothing.
template <class Queries>
Status checkKeys(Queries& queries, const InputKeys& keys, const std::set<std::string>& replaced) {
  for (const auto& entry : keys.items) {
    const std::string& site = entry.first;
    const auto& ids = entry.second;
    if (replaced.contains(site)) continue;
    Status free = queries.eachItemId(site, [&](const std::string& id) -> Status {
      const auto found = ids.find(id);
      if (found == ids.end()) return Status::success();
      return Error(lineError(found->second, "the store already holds item " + quoted(id) +
                                                " of site " + quoted(site) + ": give --replace-site " +
                                                quoted(site) + " to replace that site"));
    });
    if (!free) return free;
  }
  if (keys.versions.empty()) return Status::success();
  // Visits the store's versions in the input's id range, whatever their site, as version ids are
  // shared by all sites. With input ids 3, 7 and 9, a stored 5 makes the search land on 7 and
  // passes, while a stored 7 is refused.
  return queries.eachVersionKeyBetween(
      keys.versions.front().first, keys.versions.back().first,
      [&](std::int64_t id, const std::string& site) -> Status {
        if (replaced.contains(site)) return Status::success();
        // Line numbers start at 1, so the pair (id, 0) sorts just before the entry of that id, if
        // there is one.
        const auto found = std::lower_bound(keys.versions.begin(), keys.versions.end(),
                                            std::pair<std::int64_t, std::int64_t>(id, 0));
        if (found == keys.versions.end() || found->first != id) return Status::success();
        std::string refusal = "the store already holds version " + std::to_string(id) +
                              ", of site " + quoted(site);
        // Replacing a site helps only if the input holds something of it, as importStore refuses
        // --replace-site for any other; the message then names the conflict without offering that
        // way out.
        refusal += keys.sites.contains(site)
                       ? ": give --replace-site " + quoted(site) + " to replace that site"
                       : ", which the input does not hold";
        return Error(lineError(found->second, refusal));
      });
}

// Writes the spooled items and versions, after deleting the sites replaced.
template <class Queries>
Status writeInput(Queries& queries, std::FILE* spool, const std::set<std::string>& replaced,
                  Progress& progress) {
  // Deletes first, so that the rows inserted below don't meet the old ones under the same keys.
  for (const std::string& site : replaced) {
    if (Status deleted = queries.DeleteSite(site); !deleted) {
      return deleted.error().wrap("failed to delete site " + quoted(site));
    }
  }
  // The stream was last written to and stands at its end; repositioning is required before reading
  // from it, and the reading has to start at the first line.
  std::rewind(spool);
  LineReader lines(spool);
  // Rows go in by the batch (one statement each), bounded in rows and in bytes.
  std::vector<db::Content> items;
  std::vector<db::TransferVersion> versions;
  std::size_t bytes = 0;
  // Inserts what is gathered and empties both batches. Progress is counted only after the insert
  // succeeded, and with nothing gathered the call does nothing.
  const auto flush = [&]() -> Status {
    if (!items.empty()) {
      if (Status inserted = queries.InsertItems(items); !inserted) {
        return inserted.error().wrap("failed to write the items from " + itemName(items.front()));
      }
      for (std::size_t i = 0; i < items.size(); ++i) progress.item();
    }
    if (!versions.empty()) {
      if (Status inserted = queries.InsertVersions(versions); !inserted) {
        return inserted.error().wrap("failed to write the versions from " +
                                     std::to_string(versions.front().VersionID));
      }
      for (std::size_t i = 0; i < versions.size(); ++i) progress.version();
    }
    items.clear();
    versions.clear();
    bytes = 0;
    return Status::success();
  };
  while (true) {
    auto text = lines.next();
    if (!text) return text.error().wrap("failed to read the temporary file");
    if (!*text) break;
    auto line = readLine(**text);
    if (!line) return Error("the temporary file changed: " + line.error());
    bytes += (*text)->size();
    if (auto* item = std::get_if<db::Content>(&*line)) {
      items.push_back(std::move(*item));
    } else if (auto* version = std::get_if<db::TransferVersion>(&*line)) {
      // The items come first in the file, so this flush happens at the first version, and every
      // item is inserted before any version. After it a batch holds versions alone.
      if (!items.empty()) {
        if (Status flushed = flush(); !flushed) return flushed;
      }
      versions.push_back(std::move(*version));
    }
    // Tested after the row was added, so a batch can end past the byte bound by the line that
    // crossed it.
    if (items.size() + versions.size() >= tuning::kImportBatchRows ||
        bytes >= tuning::kImportBatchBytes) {
      if (Status flushed = flush(); !flushed) return flushed;
    }
  }
  // Writes the last batch, which usually stays below both bounds.
  if (Status flushed = flush(); !flushed) return flushed;
  // The rows were inserted with the ids of the input, which a database sequence doesn't follow by
  // itself; left behind, it could hand out an id that is already taken.
  if (Status moved = queries.MoveVersionSequence(); !moved) {
    return moved.error().wrap("failed to move the version id sequence");
  }
  return Status::success();
}

}  // namespace

Result<Printed> importStore(const db::Database& database, const ImportStore& command,
                            std::FILE* in, Progress& progress) {
  const StoreLimits limits = database.visit([](auto& store) {
    using Queries = typename std::decay_t<decltype(store)>::TransferQueries;
    return StoreLimits{Queries::kTextsHoldNul, Queries::kMaxVersionId};
  });
  File spool(std::tmpfile());
  if (!spool) {
    return Error(std::string("import failed: failed to make a temporary file: ") +
                 std::strerror(errno));
  }
  progress.start("import: reading");
  Result<InputKeys> keys = readInput(in, spool.get(), limits, progress);
  if (!keys) return keys.error().wrap("import refused, nothing was written");
  // Taken before start() is called again for the writing, since the final note gives the reading
  // time separately.
  const std::string reading = progress.elapsed();
  // A set, so a site named twice by --replace-site is deleted once.
  const std::set<std::string> replaced(command.replaceSites.begin(), command.replaceSites.end());
  // A mistyped site name would otherwise delete a site and put nothing in its place.
  for (const std::string& site : replaced) {
    if (!keys->sites.contains(site)) {
      return Error("import refused, nothing was written: --replace-site " + quoted(site) +
                   ": the input holds nothing of that site");
    }
  }
  // Brings out a write error still hidden in the stdio buffer, such as a full disk, before the
  // store's transaction begins.
  if (std::fflush(spool.get()) != 0) {
    return Error(std::string("import failed: failed to write a temporary file: ") +
                 std::strerror(errno));
  }

  // Set once the key check has passed, so that an error before that point is reported as a refusal
  // and one after it as a failure.
  bool checked = false;
  Status written = database.writeTransfer<Status>([&](auto& queries) -> Status {
    if (Status free = checkKeys(queries, *keys, replaced); !free) return free;
    checked = true;
    progress.start("import: writing");
    return writeInput(queries, spool.get(), replaced, progress);
  });
  if (!written) {
    return written.error().wrap(checked ? "import failed, nothing was written"
                                        : "import refused, nothing was written");
  }
  return Printed{{}, "Imported " + progress.summary() + ", after " + reading +
                        " of reading and checking the input.\n"};
}

}  // namespace corvane::admin

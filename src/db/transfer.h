// Moving a store's content out and in (corvane-admin export and import): the reads of an export,
// streamed in an order that both backends give alike (items by site and id in byte order,
// versions by id), the reads an import checks its keys against, and the writes that put items and
// versions back with their ids and times as given. One generic query set serves both backends,
// each supplying its statements (db/<backend>/transfer_statements.h).
//
// Rows are read as they come: SQLite steps its statement, and PostgreSQL, whose results arrive
// whole, reads a cursor in batches, so neither holds the store in memory. A cursor needs a
// transaction, so the reads run on one (an export's read transaction, an import's write).
//
// Thread safety: a TransferQueries holds only its handle, so it is as shareable as that handle
// (a transaction: its own thread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tuning.h"
#include "db/models.h"
#include "db/query_results.h"

namespace corvane::db {

// A version as an export carries it: the id is 64 bits wide whatever the backend's column.
using TransferVersion = BasicContentVersion<std::int64_t>;

namespace detail {

struct ItemId {
  std::string ID;
};
inline Status scanRecord(auto& source, ItemId& row) { return source.scan(row.ID); }

struct VersionKey {
  std::int64_t VersionID = 0;
  std::string SiteID;
};
inline Status scanRecord(auto& source, VersionKey& row) {
  return source.scan(row.VersionID, row.SiteID);
}

}  // namespace detail

// The statements whose text is the same on both backends.
inline constexpr std::string_view kTransferVersions =
    "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
    "FROM content_versions\n"
    "ORDER BY version_id\n";
inline constexpr std::string_view kTransferInsertItems =
    "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by)\n"
    "VALUES\n";
inline constexpr std::string_view kTransferInsertVersions =
    "INSERT INTO content_versions\n"
    "    (version_id, content_id, site_id, value, type, created_at, created_by)\n"
    "VALUES\n";

// Statements (each backend's TransferStatements):
//   kItems, kSiteItems (?1 the site): the columns of Content, by site and id in byte order
//   kVersions, kSiteVersions (?1 the site): the columns of a version, by version id
//   kSiteItemIds (?1 the site): the ids of its items
//   kVersionKeysBetween (?1, ?2): version id and site of each version with an id in [?1, ?2]
//   kDeleteSiteItems, kDeleteSiteVersions (?1 the site)
//   kInsertItems, kInsertVersions: "INSERT ... VALUES" of the columns of Content in their order,
//     and of those of a version; itemValues(n), versionValues(n): one row's values, its seven
//     parameters numbered from n
//   kMoveVersionSequence: moves the version id sequence past the largest id; empty where the
//     engine's counter follows inserted ids by itself
//   kFetchRows: 0 where a statement's rows are read as they come, else the most rows a FETCH of
//     the cursor asks for
//   kTextsHoldNul: whether a text may hold a NUL byte
//   kMaxVersionId: the largest version id the column holds
// Integers are bound as decimal text, which each statement casts, so that the query set is the
// same over both backends' argument types.
template <class DBTX, class Arg, class Statements>
class BasicTransferQueries {
 public:
  static constexpr bool kTextsHoldNul = Statements::kTextsHoldNul;
  static constexpr std::int64_t kMaxVersionId = Statements::kMaxVersionId;

  // db must outlive the query set.
  explicit BasicTransferQueries(DBTX& db) : db_(db) {}

  // fn(const Content&) -> Status for each item, of `site` alone when given; stops at the first
  // error, fn's or the store's.
  template <class Fn>
  Status eachItem(std::optional<std::string_view> site, Fn&& fn) {
    if (!site) return eachRow<Content>(Statements::kItems, {}, fn);
    const Arg args[] = {*site};
    return eachRow<Content>(Statements::kSiteItems, args, fn);
  }

  // fn(const TransferVersion&) -> Status for each version, of `site` alone when given.
  template <class Fn>
  Status eachVersion(std::optional<std::string_view> site, Fn&& fn) {
    if (!site) return eachRow<TransferVersion>(Statements::kVersions, {}, fn);
    const Arg args[] = {*site};
    return eachRow<TransferVersion>(Statements::kSiteVersions, args, fn);
  }

  // fn(const std::string& id) -> Status for each item of `site`, in no set order.
  template <class Fn>
  Status eachItemId(std::string_view site, Fn&& fn) {
    const Arg args[] = {site};
    return eachRow<detail::ItemId>(Statements::kSiteItemIds, args,
                                   [&](const detail::ItemId& row) { return fn(row.ID); });
  }

  // fn(std::int64_t versionId, const std::string& site) -> Status for each version whose id is
  // in [first, last], in no set order.
  template <class Fn>
  Status eachVersionKeyBetween(std::int64_t first, std::int64_t last, Fn&& fn) {
    const std::string from = std::to_string(first), to = std::to_string(last);
    const Arg args[] = {std::string_view(from), std::string_view(to)};
    return eachRow<detail::VersionKey>(
        Statements::kVersionKeysBetween, args,
        [&](const detail::VersionKey& row) { return fn(row.VersionID, row.SiteID); });
  }

  // Deletes every item and every version of `site`.
  Status DeleteSite(std::string_view site) {
    const Arg args[] = {site};
    if (Status items = db_.ExecContext(Statements::kDeleteSiteItems, args); !items) return items;
    return db_.ExecContext(Statements::kDeleteSiteVersions, args);
  }

  // Inserts the items, with their times and editors as given, in one statement.
  Status InsertItems(std::span<const Content> items) {
    std::vector<std::string> numbers;
    numbers.reserve(2 * items.size());
    std::vector<Arg> args;
    args.reserve(7 * items.size());
    for (const Content& item : items) {
      numbers.push_back(std::to_string(item.CreatedAt));
      numbers.push_back(std::to_string(item.UpdatedAt));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Content& item = items[i];
      args.insert(args.end(), {std::string_view(item.ID), std::string_view(item.SiteID),
                               std::string_view(item.Value), std::string_view(item.Type),
                               std::string_view(numbers[2 * i]), std::string_view(numbers[2 * i + 1]),
                               std::string_view(item.LastEditedBy)});
    }
    return db_.ExecContext(insertText(Statements::kInsertItems, Statements::itemValues, items.size()),
                           args);
  }

  // Inserts the versions, with their ids, times and editors as given, in one statement.
  Status InsertVersions(std::span<const TransferVersion> versions) {
    std::vector<std::string> numbers;
    numbers.reserve(2 * versions.size());
    std::vector<Arg> args;
    args.reserve(7 * versions.size());
    for (const TransferVersion& version : versions) {
      numbers.push_back(std::to_string(version.VersionID));
      numbers.push_back(std::to_string(version.CreatedAt));
    }
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const TransferVersion& version = versions[i];
      args.insert(args.end(), {std::string_view(numbers[2 * i]), std::string_view(version.ContentID),
                               std::string_view(version.SiteID), std::string_view(version.Value),
                               std::string_view(version.Type), std::string_view(numbers[2 * i + 1]),
                               std::string_view(version.CreatedBy)});
    }
    return db_.ExecContext(
        insertText(Statements::kInsertVersions, Statements::versionValues, versions.size()), args);
  }

  // Makes the ids of new versions start past every version id the store holds.
  Status MoveVersionSequence() {
    if (Statements::kMoveVersionSequence.empty()) return Status::success();
    return db_.ExecContext(Statements::kMoveVersionSequence, {});
  }

 private:
  // fn(const T&) -> Status for each row of query, read as it comes.
  template <class T, class Fn>
  Status eachRow(std::string_view query, std::span<const Arg> args, Fn&& fn) {
    if constexpr (Statements::kFetchRows == 0) {
      auto rows = db_.QueryContext(query, args);
      if (!rows) return rows.error();
      std::size_t largest = 0;
      Result<std::size_t> read = readRows<T>(*rows, fn, largest);
      if (!read) return read.error();
      return Status::success();
    } else {
      if (Status declared = db_.ExecContext("DECLARE transfer NO SCROLL CURSOR FOR " +
                                                std::string(query), args);
          !declared) {
        return declared;
      }
      // Rows of a FETCH arrive whole: batches start small and grow only while their values are
      // small, so that large values do not arrive by the hundred.
      std::size_t batch = 16;
      while (true) {
        auto rows = db_.QueryContext("FETCH FORWARD " + std::to_string(batch) + " FROM transfer", {});
        if (!rows) return rows.error();
        std::size_t largest = 0;
        Result<std::size_t> read = readRows<T>(*rows, fn, largest);
        if (!read) return read.error();
        if (*read < batch) break;
        batch = std::clamp(tuning::kTransferFetchBytes / (largest + 1), std::size_t{1},
                           std::min(2 * batch, Statements::kFetchRows));
      }
      return db_.ExecContext("CLOSE transfer", {});
    }
  }

  // head followed by the values of `rows` rows, row i's parameters numbered from 7 i + 1.
  static std::string insertText(std::string_view head, std::string (*values)(std::size_t first),
                                std::size_t rows) {
    std::string text(head);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i > 0) text.append(",\n");
      text.append(values(7 * i + 1));
    }
    return text;
  }

  // Reads every row of rows into fn: how many there were, and the largest value among them.
  template <class T, class Rows, class Fn>
  static Result<std::size_t> readRows(Rows& rows, Fn& fn, std::size_t& largest) {
    std::size_t count = 0;
    T record;
    while (true) {
      Result<bool> more = rows.next();
      if (!more) return more.error();
      if (!*more) return count;
      if (Status scanned = scanRecord(rows, record); !scanned) return scanned.error();
      if constexpr (requires { record.Value.size(); }) {
        largest = std::max(largest, record.Value.size());
      }
      if (Status taken = fn(record); !taken) return taken.error();
      ++count;
    }
  }

  DBTX& db_;
};

// fn(queries) -> Status in one read transaction of `pool` (ReadTransaction::begin), over a
// TransferQueries on it: every read of fn sees the store as one moment left it.
template <class ReadTransaction, class TransferQueries, class Pool, class Fn>
Status readSnapshot(Pool& pool, Fn&& fn) {
  Result<ReadTransaction> transaction = ReadTransaction::begin(pool);
  if (!transaction) return transaction.error();
  TransferQueries queries(*transaction);
  if (Status read = fn(queries); !read) return read;
  return transaction->commit();
}

}  // namespace corvane::db

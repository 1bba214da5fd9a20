// The content API's handlers: reads of one item, a site and a bulk list; create, update and
// delete; an item's version history and rollback. Every update and rollback first saves the
// state it replaces as a version, in the same transaction as the write.
//
// Thread safety: a ContentHandler holds only the shared Database and may serve any number of
// requests at once.
#pragma once

#include "db/database.h"
#include "http/message.h"

namespace corvane::api {

class ContentHandler {
 public:
  // `database` must outlive the handler.
  explicit ContentHandler(const db::Database& database) : database_(database) {}

  void GetContent(http::ResponseWriter& response, http::Request& request) const;
  void GetAllContent(http::ResponseWriter& response, http::Request& request) const;
  void GetBulkContent(http::ResponseWriter& response, http::Request& request) const;
  void CreateContent(http::ResponseWriter& response, http::Request& request) const;
  void UpdateContent(http::ResponseWriter& response, http::Request& request) const;
  void DeleteContent(http::ResponseWriter& response, http::Request& request) const;
  void GetContentVersions(http::ResponseWriter& response, http::Request& request) const;
  void RollbackContent(http::ResponseWriter& response, http::Request& request) const;

 private:
  const db::Database& database_;
};

inline ContentHandler NewContentHandler(const db::Database& database) {
  return ContentHandler(database);
}

}  // namespace corvane::api

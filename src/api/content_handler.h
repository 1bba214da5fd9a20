// The content API's handlers: reads of one item, a site and a bulk list; create, update and
// delete; an item's version history and rollback. Every update and rollback first saves the
// state it replaces as a version, in the same transaction as the write.
//
// Each handler first asks the access policy whether its caller may (api/access_policy.h).
//
// Thread safety: a ContentHandler holds only the shared Database and access policy and may serve
// any number of requests at once.
#pragma once

#include "api/access_policy.h"
#include "db/database.h"
#include "http/message.h"

namespace corvane::api {

class ContentHandler {
 public:
  // `database` and `access` must outlive the handler.
  explicit ContentHandler(const db::Database& database, const AccessPolicy& access = openAccess())
      : database_(database), access_(access) {}

  void GetContent(http::ResponseWriter& response, http::Request& request) const;
  void GetAllContent(http::ResponseWriter& response, http::Request& request) const;
  void GetBulkContent(http::ResponseWriter& response, http::Request& request) const;
  void CreateContent(http::ResponseWriter& response, http::Request& request) const;
  void UpdateContent(http::ResponseWriter& response, http::Request& request) const;
  void DeleteContent(http::ResponseWriter& response, http::Request& request) const;
  void GetContentVersions(http::ResponseWriter& response, http::Request& request) const;
  void RollbackContent(http::ResponseWriter& response, http::Request& request) const;

  // Everyone may do everything.
  static const AccessPolicy& openAccess() {
    static const AccessPolicy open;
    return open;
  }

 private:
  const db::Database& database_;
  const AccessPolicy& access_;
};

inline ContentHandler NewContentHandler(const db::Database& database,
                                        const AccessPolicy& access = ContentHandler::openAccess()) {
  return ContentHandler(database, access);
}

}  // namespace corvane::api

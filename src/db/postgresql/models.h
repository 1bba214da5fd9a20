// The rows and parameter records of the PostgreSQL backend: 32-bit version ids and history limits,
// as the SERIAL column is; the server refuses a negative limit.
#pragma once

#include <cstdint>

#include "db/models.h"

namespace corvane::db::postgresql {

using Content = db::Content;
using ContentVersion = db::BasicContentVersion<std::int32_t>;
using CreateContentParams = db::CreateContentParams;
using GetContentParams = db::GetContentParams;
using UpdateContentParams = db::UpdateContentParams;
using DeleteContentParams = db::DeleteContentParams;
using GetBulkContentParams = db::GetBulkContentParams;
using CreateContentVersionParams = db::CreateContentVersionParams;
using GetContentVersionHistoryParams = db::BasicGetContentVersionHistoryParams<std::int32_t>;

}  // namespace corvane::db::postgresql

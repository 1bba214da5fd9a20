// The rows and parameter records of the SQLite backend: 64-bit version ids and history limits;
// a negative limit lists every version.
#pragma once

#include <cstdint>

#include "db/models.h"

namespace corvane::db::sqlite {

using Content = db::Content;
using ContentVersion = db::BasicContentVersion<std::int64_t>;
using CreateContentParams = db::CreateContentParams;
using GetContentParams = db::GetContentParams;
using UpdateContentParams = db::UpdateContentParams;
using DeleteContentParams = db::DeleteContentParams;
using GetBulkContentParams = db::GetBulkContentParams;
using CreateContentVersionParams = db::CreateContentVersionParams;
using GetContentVersionHistoryParams = db::BasicGetContentVersionHistoryParams<std::int64_t>;

}  // namespace corvane::db::sqlite

// The thread plan that the server computes, against the table of docs/deploy.md that operators
// size their PostgreSQL connections by: every row of the table is what the server does.
#include "server/thread_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::server {
namespace {

// The cells of each row of the table whose header row begins "| Cores |", as numbers.
std::vector<std::vector<unsigned>> documentedPlan() {
  std::ifstream file(CORVANE_DEPLOY_DOC_PATH);
  EXPECT_TRUE(file) << CORVANE_DEPLOY_DOC_PATH;
  std::vector<std::vector<unsigned>> rows;
  bool inTable = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| Cores |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line.front() != '|') break;
    std::vector<unsigned> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) {
      if (cell.find_first_not_of(' ') == std::string::npos) continue;
      cells.push_back(static_cast<unsigned>(std::stoul(cell)));
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(ThreadPlan, IsTheOneThatTheDeploymentGuideDocuments) {
  const std::vector<std::vector<unsigned>> rows = documentedPlan();
  ASSERT_GE(rows.size(), 4u);
  for (const std::vector<unsigned>& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    const unsigned cores = row[0];
    const http::ServerThreads sqlite = planThreads("sqlite3", cores);
    const http::ServerThreads postgresql = planThreads("postgresql", cores);
    EXPECT_EQ(sqlite.eventLoops, row[1]) << cores << " cores";
    EXPECT_EQ(sqlite.blocking, row[2]) << cores << " cores";
    EXPECT_EQ(postgresql.eventLoops, row[3]) << cores << " cores";
    EXPECT_EQ(postgresql.blocking, row[4]) << cores << " cores";
    EXPECT_EQ(planLoopWriteConnections(postgresql), row[5]) << cores << " cores";
  }
}

// hardware_concurrency() may not know: the server still gets its two loops.
TEST(ThreadPlan, UnknownCoresStillGiveTwoLoops) {
  EXPECT_EQ(planThreads("sqlite3", 0).eventLoops, 2u);
  EXPECT_EQ(planThreads("postgresql", 0).eventLoops, 2u);
}

}  // namespace
}  // namespace corvane::server

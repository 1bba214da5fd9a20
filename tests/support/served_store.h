// The fixture of end-to-end tests over one backend: a store of the test's own, a server started
// on it, and a client of the server's content API.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"

namespace corvane::testing {

class ServedStore : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<TestStore>(GetParam());
    server_ = ServerProcess::startServing(store_->location());
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    api_ = std::make_unique<ApiClient>(server_->port());
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiClient> api_;
};

}  // namespace corvane::testing

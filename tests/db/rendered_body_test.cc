#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"

namespace corvane::db {
namespace {

// A stand-in coding whose calls are counted: what matters here is who compresses, not how.
struct CountingCoder {
  std::atomic<int>* calls;
  std::optional<std::string> operator()(std::string_view bytes) const {
    calls->fetch_add(1);
    return "coded:" + std::string(bytes);
  }
};

TEST(RenderedBody, AnOwnedBodyBecomesItsCodedForm) {
  std::atomic<int> calls = 0;
  RenderedBody body(std::string("abc"));
  body.toGzip(CountingCoder{&calls});
  EXPECT_TRUE(body.gzip());
  EXPECT_EQ(body.view(), "coded:abc");
  body.toGzip(CountingCoder{&calls});  // already coded
  EXPECT_EQ(body.view(), "coded:abc");
  EXPECT_EQ(calls, 1);
  ASSERT_NE(body.owned(), nullptr);
  EXPECT_EQ(*body.owned(), "coded:abc");
}

TEST(RenderedBody, ABodyThatCannotBeCodedStaysAsItIs) {
  const auto failing = [](std::string_view) { return std::optional<std::string>(); };
  RenderedBody owned(std::string("abc"));
  owned.toGzip(failing);
  EXPECT_FALSE(owned.gzip());
  EXPECT_EQ(owned.view(), "abc");

  RenderedBody shared(std::make_shared<const SharedBody>(std::string("abc")));
  shared.toGzip(failing);
  EXPECT_FALSE(shared.gzip());
  EXPECT_EQ(shared.view(), "abc");
}

// The first reader of a kept body compresses it and keeps the result; every later one sends that.
TEST(RenderedBody, AKeptBodyIsCodedOnceForAllItsReaders) {
  std::atomic<int> calls = 0;
  const RenderedBody::Shared kept = std::make_shared<const SharedBody>(std::string("abc"));
  RenderedBody first(kept);
  first.toGzip(CountingCoder{&calls});
  RenderedBody second(kept);
  second.toGzip(CountingCoder{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.view(), "coded:abc");
  EXPECT_EQ(second.view().data(), first.view().data());  // the kept bytes themselves
  EXPECT_EQ(second.owned(), nullptr);
  RenderedBody plain(kept);  // a reader that does not ask for the coding
  EXPECT_EQ(plain.view(), "abc");
  EXPECT_EQ(kept->text(), "abc");
}

// Readers that find it uncoded at once each send a whole coded form; one of them is kept.
TEST(RenderedBody, ReadersCodingAKeptBodyAtOnceEachSendAWholeForm) {
  constexpr int kReaders = 8;
  std::atomic<int> calls = 0;
  const RenderedBody::Shared kept = std::make_shared<const SharedBody>(std::string(4096, 'x'));
  std::latch start(kReaders);
  std::vector<std::string> sent(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      RenderedBody body(kept);
      start.arrive_and_wait();
      body.toGzip(CountingCoder{&calls});
      sent[static_cast<std::size_t>(i)] = std::string(body.view());
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const std::string& bytes : sent) EXPECT_EQ(bytes, "coded:" + std::string(4096, 'x'));
  ASSERT_NE(kept->gzip(), nullptr);
  EXPECT_EQ(*kept->gzip(), sent.front());
  const int before = calls;
  RenderedBody later(kept);
  later.toGzip(CountingCoder{&calls});
  EXPECT_EQ(calls, before);
  EXPECT_LE(before, kReaders);
}

}  // namespace
}  // namespace corvane::db

// The ResponseWriter of the HTTP server: it collects status, headers and body of one answer in
// memory, so that the connection can send them with one write and a correct Content-Length.
//
// Thread safety: owned by the thread serving the request.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/message.h"

namespace corvane::http {

class BufferedResponse final : public ResponseWriter {
 public:
  ResponseHeaders& header() override { return sent_ ? discarded_ : headers_; }
  void write(std::string_view bytes) override {
    if (!sent_) writeHeader(200);
    body_.append(bytes);
  }
  void writeOwned(std::string&& bytes) override {
    if (!sent_) writeHeader(200);
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_.append(bytes);
    }
  }
  void writeHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    status_ = status;
  }
  void streamFrom(std::shared_ptr<StreamSource> source) override {
    if (sent_) return;
    writeHeader(200);
    stream_ = std::move(source);
  }

  // The answer as it goes out: status 200 when the handler set none.
  int status() const { return sent_ ? status_ : 200; }
  const ResponseHeaders& sentHeaders() const { return headers_; }
  std::string& body() { return body_; }
  // The stream that follows the head in place of a body; null for an answer with a body.
  std::shared_ptr<StreamSource>& stream() { return stream_; }

 private:
  ResponseHeaders headers_;
  ResponseHeaders discarded_;  // what header() hands out once the status is sent
  std::string body_;
  std::shared_ptr<StreamSource> stream_;
  int status_ = 200;
  bool sent_ = false;
};

}  // namespace corvane::http

#include "net/httpserver.h"

#include "base/text.h"
#include "net/mempipe.h"

namespace cv {

namespace http = boost::beast::http;

std::optional<HttpResponse> HttpServer::refusal(const boost::system::error_code& ec) {
  // Only a request that arrived and cannot be taken gets an answer; a
  // connection that broke or ended gets none.
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  if (ec == http::error::body_limit) return bodyTooLargeAnswer();
  HttpResponse res;
  if (ec == http::error::header_limit) {
    res.result(http::status::request_header_fields_too_large);
    res.body() = "431 Request Header Fields Too Large";
  } else {
    res.result(http::status::bad_request);
    res.body() = "400 Bad Request";
  }
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  return res;
}

HttpResponse HttpServer::bodyTooLargeAnswer() {
  HttpResponse res;
  res.result(http::status::payload_too_large);
  res.body() = "413 Payload Too Large";
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  return res;
}

bool HttpServer::expectsContinue(const HttpHead& head) {
  return equalFold(trimSpace(head[http::field::expect]), "100-continue");
}

bool HttpServer::bodyTooLarge(const Parser& parser, uint64_t limit) {
  // The parser checks a declared length only while it reads the head, before
  // the limit is known; chunked bodies it checks as they come.
  auto length = parser.content_length();
  return length && *length > limit;
}

bool HttpServer::finish(HttpResponse& res, bool keepAlive) {
  res.version(11);
  res.keep_alive(keepAlive);
  finishHeaders(res);
  res.prepare_payload();
  return res.keep_alive();
}

template asio::awaitable<HttpSessionEnd> HttpServer::serve(std::shared_ptr<MemPipeEnd>);
template asio::awaitable<HttpSessionEnd> HttpServer::serve(tcp::socket);

}  // namespace cv

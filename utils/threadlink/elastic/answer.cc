#include "elastic/answer.h"

#include "d2ad/json_reader.h"
#include "platform/http.h"
#include "platform/url.h"

namespace threadlink {

std::string ErrorCause(std::string_view body) {
  d2ad::JsonReader r(body);
  std::string cause;
  if (r.Peek() == '{') {
    r.ReadObject([&](std::string_view key) {
      if (key != "error") return false;
      cause.clear();
      r.ReadError(&cause);
      return true;
    });
  }
  // An answer cut short may still have named its error; anything else tells nothing.
  return cause == "error" ? std::string() : cause;
}

std::string Answered(long status, std::string_view cause) {
  std::string text = "the server answered " + platform::http::StatusText(status);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

platform::Code ClassifyAnswer(long status, std::string_view body) {
  const platform::Code code = platform::CodeOfStatus(status);
  if (status < 400) return code;
  // The error's types, as the server writes them (quoted JSON strings).
  if (body.find("\"search_context_missing_exception\"") != std::string_view::npos) {
    return platform::Code::kNoCursor;
  }
  if (status == 404 && body.find("\"index_not_found_exception\"") != std::string_view::npos) {
    return platform::Code::kNoIndex;
  }
  return code;
}

platform::Status ServerError(std::string_view method, const std::string& url, long status,
                             std::string_view cause) {
  // The server's own error type tells a missing index from a path it does not serve.
  platform::Code code = platform::CodeOfStatus(status);
  if (status == 404 && cause.starts_with("index_not_found_exception")) code = platform::Code::kNoIndex;
  // A scroll the server lost (a node restarted) or let expire.
  if (status == 404 && cause.starts_with("search_context_missing_exception")) code = platform::Code::kNoCursor;
  return platform::Status::Error(code,
                                 platform::http::MethodWord(method) + " " +
                                     platform::url::Redact(url) + ": " + Answered(status, cause));
}

}  // namespace threadlink

// Errors as values: a Status is either OK or carries a code and a printable message. Decisions
// (whether to try again, whether a failure may pass) read the code, never the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an error is. The codes of an exchange with a server say what became of
// the request: whether it can have been carried out, and what the server answered.
enum class Code : uint8_t {
  kOk = 0,
  kOther,         // a failure no code below names (a file, a value, a reply read as wrong)
  kBadRequest,    // the request cannot be built (a URL without a scheme, a method not of letters)
  kUnreachable,   // the server could not be reached: nothing was sent
  kDroppedEarly,  // the connection broke before the whole request was sent: nothing was done
  kDropped,       // the connection broke after the request went out: it may have been done
  kNoAnswer,      // the request went out and nothing came back in time: it may have been done
  kUnreadable,    // an answer came that cannot be read (a broken or oversized body, bad TLS)
  kOverloaded,    // answered 429: refused before it was done
  kGateway,       // answered 502, 503 or 504: a gateway or a node that cannot serve now
  kUnauthorized,  // answered 401: the credentials are refused
  kDenied,        // answered 403: this request is not allowed
  kNotFound,      // answered 404
  kNoIndex,       // answered 404, the server's error naming a missing index
  kNoCursor,      // answered 404, the server no longer holding the scroll asked to go on
  kRefused,       // answered another 4xx
  kServerFault,   // answered another 5xx
};

// The code of an answer with HTTP status `status` (kOk below 400).
Code CodeOfStatus(long status);
// The code's name, for tests and logs: "overloaded", "gateway", ...
const char* CodeName(Code code);

class Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kOther, std::move(message)); }
  static Status Error(Code code, std::string message) { return Status(code, std::move(message)); }

  bool ok() const { return !message_.has_value(); }
  Code code() const { return ok() ? Code::kOk : code_; }
  // The error's text; empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  std::string ToString() const { return ok() ? "OK" : *message_; }

 private:
  Status(Code code, std::string message)
      : code_(code == Code::kOk ? Code::kOther : code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::optional<std::string> message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: must not be OK

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace platform

#include "platform/status.h"

namespace platform {

Code CodeOfStatus(long status) {
  if (status < 400) return Code::kOk;
  switch (status) {
    case 401:
      return Code::kUnauthorized;
    case 403:
      return Code::kDenied;
    case 404:
      return Code::kNotFound;
    case 429:
      return Code::kOverloaded;
    case 502:
    case 503:
    case 504:
      return Code::kGateway;
    default:
      return status < 500 ? Code::kRefused : Code::kServerFault;
  }
}

const char* CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "ok";
    case Code::kOther: return "other";
    case Code::kBadRequest: return "bad_request";
    case Code::kUnreachable: return "unreachable";
    case Code::kDroppedEarly: return "dropped_early";
    case Code::kDropped: return "dropped";
    case Code::kNoAnswer: return "no_answer";
    case Code::kUnreadable: return "unreadable";
    case Code::kOverloaded: return "overloaded";
    case Code::kGateway: return "gateway";
    case Code::kUnauthorized: return "unauthorized";
    case Code::kDenied: return "denied";
    case Code::kNotFound: return "not_found";
    case Code::kNoIndex: return "no_index";
    case Code::kNoCursor: return "no_cursor";
    case Code::kRefused: return "refused";
    case Code::kServerFault: return "server_fault";
  }
  return "other";
}

}  // namespace platform

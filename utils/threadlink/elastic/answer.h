// How the tool tells what a server's error answer says.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace threadlink {

// The cause that an error answer's body names: its "error" member as servers send it, the first
// root cause first ("index_not_found_exception: no such index [x]"). Empty when the body is not
// JSON or names no error.
std::string ErrorCause(std::string_view body);

// What an answer stands for, for the retries: its status's code, but kNoCursor for an error
// answer one of whose causes is a scroll or point in time the server no longer has (a node that
// held its contexts is gone: asked again, it can never pass), and kNoIndex for a missing index.
platform::Code ClassifyAnswer(long status, std::string_view body);

// "the server answered 404 Not Found", then ": " and the cause when there is one. An answer that
// is not JSON is told by its status alone, never by why it could not be read.
std::string Answered(long status, std::string_view cause);

// "Post URL: " and Answered(status, cause), with any password in the URL shown as xxxxx; its
// code is the status's (platform::CodeOfStatus), kNoIndex for a 404 whose error is a missing
// index, kNoCursor for one whose error is a scroll the server no longer has.
platform::Status ServerError(std::string_view method, const std::string& url, long status,
                             std::string_view cause);

}  // namespace threadlink

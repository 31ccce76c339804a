// The package's own request operation and URLs.
#pragma once

#include <string>
#include <string_view>

#include "d2ad/elastic.h"
#include "platform/status.h"

namespace d2ad::internal {

// One exchange: `data` sent as a JSON body with `method` to `uri`. The whole answer body and no
// error, whatever its status; an empty body and the error when the request cannot be built, the
// exchange fails or the body cannot be read.
platform::Result<std::string> doRequest(const std::string& uri, const std::string& data,
                                        const std::string& method);

// Host/Index/Type/_search
std::string searchURI(const ESConf& es);
// Host/Index/Type/<id>, the id percent-encoded as one path segment.
std::string putURI(const ESConf& es, std::string_view id);

// Every byte but ALPHA, DIGIT and - . _ ~ as %XX: the text stays one path segment.
std::string PathSegmentEscape(std::string_view s);

}  // namespace d2ad::internal

#include "processing/container.h"

namespace threadlink {

std::unique_ptr<Container> newContainer() { return std::make_unique<Container>(); }

}  // namespace threadlink

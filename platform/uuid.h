// Random (version 4) UUIDs from the kernel's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::uuid {

using Bytes = std::array<uint8_t, 16>;

// Sixteen random bytes with the version (4) and variant (RFC 4122) bits set. Fails only when
// the kernel's random source cannot be read; no predictable value is ever returned.
Result<Bytes> NewRandom();

// The name-based (version 5, SHA-1) UUID of `name` under `ns`: the same for the same two
// everywhere, with no random source.
Bytes NameBased(const Bytes& ns, std::string_view name);

// The canonical form: 36 characters, lower-case hex in groups of 8-4-4-4-12.
std::string Canonical(const Bytes& b);

// "urn:uuid:" followed by the canonical form.
std::string Urn(const Bytes& b);

// A fresh canonical UUID; ends the process with a fatal log entry if no random bytes can be had.
std::string MustNewString();

}  // namespace platform::uuid

// Secrets: random tokens from the system's secure source, and their comparison in constant
// time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin {

// bytes random bytes as lower-case hex (64 digits by default); fails only when the secure
// source does ("random source unavailable").
Result<std::string> randomHexToken(size_t bytes = 32);

// Byte-for-byte equality, in a time that depends neither on where the texts first differ
// nor on their lengths (fixed-size digests are compared).
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace dosarin

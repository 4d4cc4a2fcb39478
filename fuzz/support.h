// Shared by the fuzz targets: the input as text, and a log that writes nothing (the readers
// log what they refuse; at thousands of inputs a second that would drown the fuzzer's own
// report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace dosarin::fuzz {

inline std::string_view textOf(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void quietLog() {
    setLogSinkForTesting([](std::string_view) {});
}

// Stops the run as a finding: libFuzzer reports the input that broke a property.
#define DOSARIN_FUZZ_CHECK(condition)       \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (false)

}  // namespace dosarin::fuzz

// How much the bulk-transfer tests carry, and whether they can bound memory.
#pragma once

#include <cstddef>

namespace qv::network_proxy::testing {

// Sanitizer runtimes keep freed memory in quarantine and shadow what is
// touched, so resident size says nothing about buffering under them. There
// the bulk transfers carry a quarter of their size: the build without
// sanitizers checks their memory bound, and 16 MiB still takes every buffer
// round its cycle many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MEMORY_IS_MEASURABLE = false;
inline constexpr std::size_t BULK_BYTES = std::size_t{16} << 20;
#else
inline constexpr bool MEMORY_IS_MEASURABLE = true;
inline constexpr std::size_t BULK_BYTES = std::size_t{64} << 20;
#endif

}  // namespace qv::network_proxy::testing

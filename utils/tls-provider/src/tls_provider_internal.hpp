#pragma once
// What the tests observe of the once-only set-up.

#include <cstddef>

namespace qv::tls_provider::detail {

// How many times the set-up has run in this process (0 or 1 unless memory
// ran short for it).
std::size_t setup_runs();

}  // namespace qv::tls_provider::detail

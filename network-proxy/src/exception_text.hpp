#pragma once
// The text of an exception a task ended with, for its one log line.

#include <exception>
#include <string>

namespace qv::network_proxy {

inline std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace qv::network_proxy

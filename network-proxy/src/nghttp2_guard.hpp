#pragma once
// nghttp2 calls back into C++ from C code, through which no exception may
// unwind. GuardedCallback<Callback, Failed>::call runs `Callback` and, when it
// throws, hands the exception's text to `Failed(user_data, text)` (the
// callback's last argument is nghttp2's user data) and answers
// NGHTTP2_ERR_CALLBACK_FAILURE, which ends the session: its owner then sees
// the failure where it feeds or drains the session.

#include <exception>
#include <string_view>
#include <tuple>

#include <nghttp2/nghttp2.h>

namespace qv::network_proxy {

template <auto Callback, auto Failed>
struct GuardedCallback;

template <class R, class... Args, R (*Callback)(Args...), auto Failed>
struct GuardedCallback<Callback, Failed> {
    static R call(Args... args) noexcept {
        void* user = std::get<sizeof...(Args) - 1>(std::forward_as_tuple(args...));
        try {
            return Callback(args...);
        } catch (const std::exception& e) {
            report(user, e.what());
        } catch (...) {
            report(user, "unknown exception");
        }
        return static_cast<R>(NGHTTP2_ERR_CALLBACK_FAILURE);
    }

private:
    static void report(void* user, std::string_view what) noexcept {
        try {
            Failed(user, what);
        } catch (...) {
            // The session fails all the same, without the text.
        }
    }
};

}  // namespace qv::network_proxy

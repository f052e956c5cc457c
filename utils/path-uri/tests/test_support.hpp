#pragma once
// What the path URI tests share: reading URIs that must be valid, the text of
// InvalidFileUriPath, and the committed table of how a WHATWG URL parser
// reads file URLs and UNC server names (tools/gen_whatwg_file_urls.js writes
// it).

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "path_uri/path_uri.hpp"

namespace qv::path_uri_test {

inline PathUri uri(std::string_view text) {
    auto parsed = PathUri::parse(text);
    if (!parsed) ADD_FAILURE() << "cannot parse " << text << ": " << parsed.error().message();
    return parsed.value_or(PathUri::from_opaque_path_bytes("/unused"));
}

inline std::string invalid_on(std::string_view text) {
    return fmt::format("'{}' is invalid on '{}'", text, PATH_URI_TARGET_OS);
}

// One list of the table: "cases" (URL inputs) or "unc_servers".
inline nlohmann::json load_whatwg_table(std::string_view list) {
    std::ifstream in(QV_PATH_URI_TESTDATA_DIR "/whatwg_file_urls.json");
    EXPECT_TRUE(in.good()) << "missing test data";
    return nlohmann::json::parse(in)[std::string(list)];
}

}  // namespace qv::path_uri_test

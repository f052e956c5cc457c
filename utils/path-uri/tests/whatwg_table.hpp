#pragma once
// The committed table of how a WHATWG URL parser reads file URLs and UNC
// server names (tools/gen_whatwg_file_urls.js writes it).

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::whatwg_table {

// One list of the table: "cases" (URL inputs) or "unc_servers".
inline nlohmann::json load(std::string_view list) {
    std::ifstream in(QV_PATH_URI_TESTDATA_DIR "/whatwg_file_urls.json");
    EXPECT_TRUE(in.good()) << "missing test data";
    return nlohmann::json::parse(in)[std::string(list)];
}

}  // namespace qv::whatwg_table

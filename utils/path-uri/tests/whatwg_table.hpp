#pragma once
// The cases of a table that Node's URL parser generated (tests/tools/), read
// from tests/testdata/.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::test_support {

inline nlohmann::json load_whatwg_cases(const std::string& file) {
    std::ifstream in(std::string(QV_PATH_URI_TESTDATA_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << "missing test data " << file;
    return nlohmann::json::parse(in)["cases"];
}

}  // namespace qv::test_support

/*
 * Checks path cleaning against a table of inputs and results, and checks that the test for
 * cleanliness agrees with it.
 */
#include "routes/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using cellar::clean_path;

TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"//geo", "/geo"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/./", "/"},
        {"/a/../pricing.html", "/pricing.html"},
        {"/a/b/../../..", "/"},
        {"/../x", "/x"},
        {"/a/b/../", "/a/"},
        {"/a/..", "/"},
        {"/x/", "/x/"},
        {"/%2e%2e/x", "/%2e%2e/x"},
        {"/.hidden/..x/x..", "/.hidden/..x/x.."},
        {"/a/...", "/a/..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(clean_path(in), out) << in;
        // The second column also gives the expected verdict: "/x/" maps to itself and must count
        // as clean, while "a" becomes "/a" and must not.
        EXPECT_EQ(cellar::path_is_clean(in), std::string(in) == out) << in;
    }
}

}  // namespace

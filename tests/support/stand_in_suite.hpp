// A test suite that shares one stand-in service: started before the suite's
// first test, stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "geo_stand_in.hpp"

namespace cellar::testing {

class stand_in_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new geo_stand_in(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // The lookup URL of `address` at the suite's service.
    static std::string url(const std::string& address) { return service_->base_url() + "/" + address + "/json/"; }

    // Suites run one after another, so they can take turns with one pointer.
    static inline geo_stand_in* service_ = nullptr;
};

}  // namespace cellar::testing

#pragma once
// The set-up of a suite of tests against one backend and one quorvel-portal, started once for
// all of its tests. `Suite` (the derived fixture) may declare its own public `start_suite` and
// `stop_suite` to seed the backend or start more; they are called through `Suite`.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "backend.hpp"

namespace portal_test {

template <class Suite>
class PortalSuite : public ::testing::Test {
  public:
    // A failure while the suite's servers start would only mark its tests skipped; it is kept
    // and fails each test instead.
    static void SetUpTestSuite() {
        try {
            Suite::start_suite();
        } catch (const std::exception& e) {
            suite_error_ = e.what();
        }
    }
    static void TearDownTestSuite() { Suite::stop_suite(); }

    static void start_suite() {
        backend_ = std::make_unique<Backend>();
        portal_ = std::make_unique<PortalProcess>(backend_->env());
    }
    static void stop_suite() {
        portal_.reset();
        backend_.reset();
    }

  protected:
    void SetUp() override {
        ASSERT_TRUE(suite_error_.empty()) << "the suite's servers did not start: " << suite_error_;
    }

    static inline std::string suite_error_;
    static inline std::unique_ptr<Backend> backend_;
    static inline std::unique_ptr<PortalProcess> portal_;
};

}  // namespace portal_test

#pragma once

// Behaviour every storage back end shares, written once and run against each
// implementation. A back end's test file instantiates the suite with a case
// that makes fresh, empty stores (the suite's name must be visible
// unqualified there):
//
//   using testing::BackendConformance;
//   INSTANTIATE_TEST_SUITE_P(Local, BackendConformance,
//                            ::testing::Values(BackendCase{"Local", make_local}),
//                            backend_case_name);
//
// What differs between back ends on purpose (how a range past the end of an
// object is answered, which keys are refused) is tested in the back end's own
// file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "store/backend.h"

namespace fernhold::store::testing {

struct BackendCase {
  // Suffix of the test names.
  std::string name;
  // A fresh, empty store on every call, alive as long as the returned value.
  std::function<std::unique_ptr<Backend>()> make;
  // How many keys one page of the store's listing holds; the paging test
  // writes a few more. Stores without pages may pass a small number to keep
  // the run quick.
  size_t listing_page = 1000;
};

class BackendConformance : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr);
  }

  Backend& store() { return *store_; }

 private:
  std::unique_ptr<Backend> store_;
};

std::string backend_case_name(const ::testing::TestParamInfo<BackendCase>& info);

}  // namespace fernhold::store::testing

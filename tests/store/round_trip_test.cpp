#include "store/round_trip.h"

#include "store/vault_fixture.h"

namespace fernhold::store {
namespace {

TEST(RoundTrip, UploadedTreeRestoresWithItsBytesAndTimes) {
  testing::TestVault vault;
  testing::check_round_trip(vault.repo);
}

}  // namespace
}  // namespace fernhold::store

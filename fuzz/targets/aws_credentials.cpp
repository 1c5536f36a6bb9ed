// The shared credentials file (~/.aws/credentials) that gives an S3 vault
// its key pair when the location names none.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/user_env.h"
#include "store/s3.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  fuzz::Input in(data, size);
  std::string profile(in.until("\n"));
  auto file = fuzz::scratch() / "credentials";
  fuzz::write_file(file, in.rest());
  platform::FakeUserEnv env({{"AWS_SHARED_CREDENTIALS_FILE", file.string()}});
  if (!profile.empty()) env.set("AWS_PROFILE", profile);
  (void)store::default_credentials(env);
  return 0;
}

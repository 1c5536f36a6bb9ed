// The shared credentials file (~/.aws/credentials) that gives an S3 vault
// its key pair when the location names none.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/s3.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  fuzz::Input in(data, size);
  std::string profile(in.until("\n"));
  auto file = fuzz::scratch() / "credentials";
  fuzz::write_file(file, in.rest());
  auto env = [&](const char* name) -> std::string {
    std::string_view n(name);
    if (n == "AWS_SHARED_CREDENTIALS_FILE") return file.string();
    if (n == "AWS_PROFILE") return profile;
    return {};
  };
  (void)store::default_credentials(env);
  return 0;
}

// The desktop program.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/native/diag.h"
#include "app/native/version.h"
#include "app/shell/shell.h"

int main(int argc, char** argv) {
  using namespace fernhold::app;
  diag::catch_crashes();
  diag::log(fmt::format("Fernhold {} started", version()));
  const int code = shell::run(argc, argv);
  // Runner threads may still be finishing their engines: end the process
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

/*
 * Builds the real Host on first use and shares it afterwards.
 */
#include "account/host.h"

namespace fernhold::account {

const Host& Host::system() {
  static const Host host{platform::system_env(), platform::login_keyring()};
  return host;
}

}  // namespace fernhold::account

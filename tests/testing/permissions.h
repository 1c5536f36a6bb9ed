#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace fernhold::testing {

// Takes the permission overrides of the superuser away from the calling
// thread only (Linux keeps capabilities per thread), so that a folder's mode
// counts in tests that run as root. Without them it changes nothing.
inline bool drop_permission_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs `f` on a thread of its own that file modes bind, root or not; false
// when the overrides could not be dropped (and `f` did not run).
template <class F>
bool with_modes_binding(F&& f) {
  bool ran = false;
  std::thread([&] {
    if (!drop_permission_override()) return;
    std::forward<F>(f)();
    ran = true;
  }).join();
  return ran;
}

}  // namespace fernhold::testing

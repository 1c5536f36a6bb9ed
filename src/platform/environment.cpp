#include "platform/environment.h"

namespace fernhold::platform {

void FakeEnvironment::set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  variables_.insert_or_assign(std::move(name), std::move(value));
}

void FakeEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
}

void FakeEnvironment::set_host_name(std::string name) {
  std::lock_guard lock(mu_);
  host_name_ = std::move(name);
}

std::optional<std::string> FakeEnvironment::variable(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeEnvironment::variables() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> all;
  for (const auto& [name, value] : variables_)
    all.push_back(name + "=" + value);
  return all;
}

std::filesystem::path FakeEnvironment::home() const {
  return value("HOME");
}

std::string FakeEnvironment::host_name() const {
  std::lock_guard lock(mu_);
  return host_name_;
}

}  // namespace fernhold::platform

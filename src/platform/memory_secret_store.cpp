/*
 * Keeps items in an ordered map behind one mutex, which each method holds for its whole body.
 * `lookup` and `store` first check their own optional failure message and return it as the error;
 * `put` and `get` ignore both messages and leave the store count alone.
 */
#include "platform/secret_store.h"

namespace fernhold::platform {

util::Result<std::optional<util::Bytes>> MemorySecretStore::lookup(const SecretName& name) {
  std::lock_guard lock(mutex_);
  if (lookup_failure_) return util::fail(util::Error(*lookup_failure_));
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

util::Result<void> MemorySecretStore::store(const SecretName& name, std::string_view,
                                            util::ByteView secret) {
  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a failed store keeps the old item and isn't counted.
  if (store_failure_) return util::fail(util::Error(*store_failure_));
  items_[name] = util::Bytes(secret.begin(), secret.end());
  ++stores_;
  return {};
}

void MemorySecretStore::put(const SecretName& name, util::Bytes secret) {
  std::lock_guard lock(mutex_);
  items_[name] = std::move(secret);
}

std::optional<util::Bytes> MemorySecretStore::get(const SecretName& name) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  // A copy, made before the lock is released.
  return it->second;
}

void MemorySecretStore::fail_lookups(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  lookup_failure_ = std::move(message);
}

void MemorySecretStore::fail_stores(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  store_failure_ = std::move(message);
}

int MemorySecretStore::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

}  // namespace fernhold::platform

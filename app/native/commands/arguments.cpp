/*
 * Turns JSON from the interface into typed records and a storage record into a vault location.
 * Reading checks only shape: each field's type, presence and, for most fields, repetition, with
 * the first problem returned as text. Whether the values make sense, such as a bucket name that is
 * blank, is left to the later conversion, which trims the bucket fields and joins them into one
 * location string. Neither step changes its input, so a record can be converted more than once.
 */
#include "app/native/commands/arguments.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "app/native/reasons.h"
#include "util/utf8.h"

namespace fernhold::app::commands {
namespace json = util::json;

namespace {

using Reason = std::unexpected<std::string>;

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

// Reads the text fields of a record: every member named in `fields` must be
// a string (checked in the members' order), then each field must be present
// (checked in `fields`' order). Other members are ignored.
template <size_t N>
std::expected<std::array<std::string, N>, std::string> text_fields(
    const json::Value& record, const std::array<std::string_view, N>& fields) {
  // Optional keeps a missing field apart from an empty one: "bucket": "" is accepted here and
  // refused only by `storage`.
  std::array<std::optional<std::string>, N> got;
  for (const auto& [key, value] : record.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (key != fields[i]) continue;
      // Checked before the type, so a second "path" is reported as a duplicate even when its value
      // is a number.
      if (got[i]) return Reason(fmt::format("duplicate field `{}`", key));
      if (value.type() != json::Value::Type::String) return Reason(invalid_type(value, "a string"));
      got[i] = std::string(value.text());
    }
  }
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    // With several fields absent, the one listed first in `fields` is named, whatever the order in
    // the JSON.
    if (!got[i]) return Reason(missing_field(fields[i]));
    out[i] = std::move(*got[i]);
  }
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(util::trim_white_space(text));
}

}  // namespace

std::expected<StorageInput, std::string> StorageInput::read(const json::Value& v) {
  if (v.type() != json::Value::Type::Object) {
    return Reason(invalid_type(v, "internally tagged enum StorageInput"));
  }
  std::optional<json::Value> kind;
  for (const auto& [key, value] : v.members()) {
    // The first "kind" decides and later ones are ignored; `text_fields` also skips the key, as it
    // is not among its fields.
    if (key == "kind" && !kind) kind = value;
  }
  if (!kind) return Reason(missing_field("kind"));
  if (kind->type() != json::Value::Type::String) {
    return Reason(invalid_type(*kind, "variant identifier"));
  }
  if (kind->text() == "s3") {
    // These names, the bindings below and the members of `S3` must keep one order. All six are
    // strings, so a swap would still compile and put, say, the region into the endpoint.
    auto f = text_fields<6>(
        v, {"bucket", "prefix", "endpoint", "region", "accessKeyId", "secretAccessKey"});
    if (!f) return Reason(std::move(f.error()));
    auto& [bucket, prefix, endpoint, region, key_id, secret] = *f;
    return StorageInput{S3{std::move(bucket), std::move(prefix), std::move(endpoint),
                           std::move(region), std::move(key_id), std::move(secret)}};
  }
  if (kind->text() == "folder") {
    auto f = text_fields<1>(v, {"path"});
    if (!f) return Reason(std::move(f.error()));
    return StorageInput{Folder{std::move((*f)[0])}};
  }
  return Reason(fmt::format("unknown variant `{}`, expected `s3` or `folder`", kind->text()));
}

account::Result<account::Storage> StorageInput::storage() const {
  if (const auto* folder = std::get_if<Folder>(&kind)) {
    return account::Storage::make(folder->path, std::nullopt);
  }
  const S3& s3 = std::get<S3>(kind);
  // Trimmed before the test, so a name of spaces alone counts as empty.
  const std::string bucket = trimmed(s3.bucket);
  if (bucket.empty()) return account::fail(account::Error("enter the bucket name"));
  std::string location = "s3://" + bucket;
  std::string_view prefix = util::trim_white_space(s3.prefix);
  // The prefix " /a/b/ " ends as "a/b", with inner slashes kept, and "/" ends empty and adds
  // nothing to the location. The view points into `s3.prefix`, which outlives it.
  while (prefix.starts_with('/'))
    prefix.remove_prefix(1);
  while (prefix.ends_with('/'))
    prefix.remove_suffix(1);
  if (!prefix.empty()) location += fmt::format("/{}", prefix);
  std::vector<std::string> options;
  if (auto endpoint = trimmed(s3.endpoint); !endpoint.empty())
    options.push_back("endpoint=" + endpoint);
  if (auto region = trimmed(s3.region); !region.empty()) options.push_back("region=" + region);
  if (!options.empty()) location += fmt::format("?{}", fmt::join(options, "&"));
  std::optional<account::S3Credentials> credentials;
  // A blank key id drops the secret too, leaving the credentials unset; a key id with a blank
  // secret is still passed on.
  if (auto key_id = trimmed(s3.access_key_id); !key_id.empty()) {
    credentials = account::S3Credentials{key_id, trimmed(s3.secret_access_key)};
  }
  return account::Storage::make(location, std::move(credentials));
}

std::expected<std::vector<Chosen>, std::string> Chosen::read_list(const json::Value& v) {
  if (v.type() != json::Value::Type::Array) return Reason(invalid_type(v, "a sequence"));
  std::vector<Chosen> out;
  for (const json::Value item : v.items()) {
    if (item.type() != json::Value::Type::Object)
      return Reason(invalid_type(item, "struct Chosen"));
    // Declared inside the loop so each item starts afresh, and optional so that index 0 is not
    // mistaken for a missing one. One bad item fails the whole list.
    std::optional<uint64_t> index;
    std::optional<std::string> path;
    for (const auto& [key, value] : item.members()) {
      if (key == "index") {
        if (index) return Reason("duplicate field `index`");
        // Accepts the full 64-bit range, so a successful read says nothing about whether the setup
        // text has a folder at that position.
        auto n = unsigned_at_most(value, UINT64_MAX, kUnsigned64);
        if (!n) return Reason(std::move(n.error()));
        index = *n;
      } else if (key == "path") {
        if (path) return Reason("duplicate field `path`");
        if (value.type() != json::Value::Type::String)
          return Reason(invalid_type(value, "a string"));
        path = std::string(value.text());
      }
    }
    if (!index) return Reason(missing_field("index"));
    if (!path) return Reason(missing_field("path"));
    out.push_back(Chosen{*index, std::move(*path)});
  }
  return out;
}

}  // namespace fernhold::app::commands

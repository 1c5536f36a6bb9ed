/*
 * Turns system error codes and util errors into store errors, and renders an error as text for
 * users or in a form naming its kind. A util error that has a code goes through the same
 * conversion as a plain I/O error, which builds an Io error first and may then change only its
 * kind.
 */
#include "store/error.h"

#include <fmt/format.h>

#include "util/clock.h"
#include "util/os_error.h"

namespace fernhold::store {

Error Error::io(std::error_code ec) {
  // Only the system category's values are operating-system error numbers; a code from another
  // category must explain itself.
  std::string text =
      ec.category() == std::system_category() ? util::os_error_text(ec.value()) : ec.message();
  return Error(Kind::Io, std::move(text), ec);
}

Error Error::io(std::error_code ec, std::string message) {
  return Error(Kind::Io, std::move(message), ec);
}

Error Error::from_util(const util::Error& e) {
  // An error without a code has nothing for from_io to classify, so its own text becomes the
  // payload.
  return e.code() ? from_io(e.code()) : io(e.code(), e.to_string());
}

Error Error::from_io(std::error_code ec) {
  Error e = io(ec);
  // Comparing with the portable condition matches the code in whichever category maps to it. Text
  // and code stay as io set them.
  if (ec == std::errc::no_such_file_or_directory) e.kind_ = Kind::NotFound;
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return payload_;
    case Kind::Backend:
      return fmt::format("storage: {}", payload_);
    case Kind::NotFound:
      return fmt::format("{} not found in the repository", payload_);
    case Kind::Corrupt:
      return fmt::format("repository data is damaged or not ours: {}", payload_);
    case Kind::WrongPassphrase:
      return "wrong passphrase";
    case Kind::AlreadyExists:
      return "a repository already exists there";
    case Kind::Stopped:
      return "the uploader has stopped";
  }
  // Without a default case, compilers can warn when a new Kind is missing above.
  return "unknown error";
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", payload_);
    case Kind::Backend:
      return fmt::format("Backend({})", payload_);
    case Kind::NotFound:
      return fmt::format("NotFound({})", payload_);
    case Kind::Corrupt:
      return fmt::format("Corrupt({})", payload_);
    case Kind::WrongPassphrase:
      return "WrongPassphrase";
    case Kind::AlreadyExists:
      return "AlreadyExists";
    case Kind::Stopped:
      return "Stopped";
  }
  return "Unknown";
}

}  // namespace fernhold::store

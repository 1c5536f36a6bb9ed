#pragma once

// The updater's HTTP client: plain GET requests with the updater's time
// limits, following redirects itself so that every address on the way is
// held to the same rule (https, or http to 127.0.0.1 for a test server).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace fernhold::app::update {

// Whole request, body included.
inline constexpr std::chrono::seconds kRequestTimeLimit{600};
inline constexpr std::chrono::seconds kConnectTimeLimit{20};
inline constexpr int kMaxRedirects = 10;

// Whether a request may go to `url`: https, or plain http to 127.0.0.1 when
// `allow_loopback_http`.
bool url_allowed(std::string_view url, bool allow_loopback_http);

struct HttpFailure {
  util::Error error;
  // The request succeeded but its body could not be taken: longer than
  // allowed, or refused by the sink. Such failures need no address context.
  bool in_body = false;
};

// Receives the body piece by piece; a failure ends the request.
using BodySink = std::function<util::Result<void>(std::string_view piece)>;

// GETs `url`, handing a successful answer's body to `sink`. An error status,
// a refused address (the first or a redirect's), a body over `limit` bytes,
// a time limit or a raised `stop` fails it.
[[nodiscard]] std::expected<void, HttpFailure> http_get(const std::string& url,
                                                        bool allow_loopback_http, uint64_t limit,
                                                        const BodySink& sink,
                                                        const util::StopSignal* stop = nullptr);

}  // namespace fernhold::app::update

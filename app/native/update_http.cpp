/*
 * Fetches an address with libcurl and hands the answer's body to the caller's sink in pieces, on
 * the calling thread. `http_get` runs one transfer per hop on a single handle, and libcurl calls
 * back into `on_body` and `on_progress` with that hop's `Transfer`. A callback can only tell
 * libcurl to give up, so `on_body` leaves the real error in the record for the loop to return. The
 * first address and each redirect's pass `url_allowed` before they are requested.
 */
#include "app/native/update_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/native/version.h"

namespace fernhold::app::update {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One hop's state, shared with the callbacks by pointer; `received` never exceeds `limit`.
struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  const util::StopSignal* stop = nullptr;
  uint64_t limit = 0;
  uint64_t received = 0;
  std::optional<util::Error> body_failure;
};

// Returning anything but `n` makes libcurl abort the transfer.
size_t on_body(char* data, size_t, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  // The body of a redirect is not the answer.
  if (code >= 300 && code < 400) return n;
  // Comparing with the room left can't overflow as a sum could: with a limit of 65536 and 65000
  // received, 536 bytes still fit and a piece of 600 is refused whole, before the sink sees it.
  if (n > t->limit - t->received) {
    t->body_failure = util::Error(fmt::format("the answer is longer than {} bytes", t->limit));
    return 0;
  }
  t->received += n;
  if (auto r = (*t->sink)(std::string_view(data, n)); !r) {
    t->body_failure = std::move(r.error());
    return 0;
  }
  return n;
}

// A nonzero result aborts the transfer; libcurl also calls this while no data arrives, so a
// stalled download notices the stop too.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->stop && t->stop->stopped() ? 1 : 0;
}

std::unexpected<HttpFailure> failed(util::Error e, bool in_body = false) {
  return std::unexpected(HttpFailure{std::move(e), in_body});
}

util::Error refused(std::string_view url) {
  return util::Error::invalid_input(fmt::format("{} isn't an https address", url));
}

}  // namespace

bool url_allowed(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // Copies a part out and frees libcurl's string; a missing part comes back empty and so matches
  // no comparison below.
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return true;
  return allow_loopback_http && scheme == "http" && part(CURLUPART_HOST) == "127.0.0.1";
}

std::expected<void, HttpFailure> http_get(const std::string& url, bool allow_loopback_http,
                                          uint64_t limit, const BodySink& sink,
                                          const util::StopSignal* stop) {
  init_curl_once();
  if (!url_allowed(url, allow_loopback_http)) return failed(refused(url));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return failed(util::Error("the HTTP client could not be set up"));
  CURL* h = handle.get();

  using Clock = std::chrono::steady_clock;
  // One deadline covers all hops: if the first takes 5 of the 600 seconds, the next gets at most
  // 595.
  const auto deadline = Clock::now() + kRequestTimeLimit;
  const std::string agent = fmt::format("Fernhold/{}", version());
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond rounds down to 0, which libcurl would take as no time limit at all.
    if (left.count() <= 0) return failed(util::Error("the request took too long"));

    Transfer t;
    t.handle = h;
    t.sink = &sink;
    t.stop = stop;
    t.limit = limit;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Drops the previous hop's options, with their pointers to its `Transfer` and `errbuf`, but
    // keeps open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeLimit).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Refuses an announced length over the limit early; `on_body` counts what really arrives,
    // since a server need not announce one.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    // A proxy cannot reach a test server on this machine.
    if (allow_loopback_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Without this libcurl never calls `on_progress`.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(h);
    // Comes before `rc`, which would only report a generic write error here.
    if (t.body_failure) return failed(std::move(*t.body_failure), true);
    if (stop && stop->stopped()) return failed(util::Error("stopped"));
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      return failed(util::Error(fmt::format("the answer is longer than {} bytes", limit)), true);
    }
    if (rc != CURLE_OK) return failed(util::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 300 || code >= 400) return {};
    // libcurl makes a relative Location absolute; the string belongs to the handle, so `target`
    // takes a copy before the next reset.
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!location) {
      return failed(util::Error(fmt::format("HTTP status {} without a new address", code)));
    }
    // Ten redirects are followed, so the eleventh answer must not be another one.
    if (redirects == kMaxRedirects) return failed(util::Error("too many redirects"));
    target = location;
    if (!url_allowed(target, allow_loopback_http)) {
      return failed(refused(target).context("following a redirect"));
    }
  }
}

}  // namespace fernhold::app::update

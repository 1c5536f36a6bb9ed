/*
 * Reads and writes objects in an S3-style store over HTTP with libcurl. Each operation maps its
 * key to an object name under the configured prefix, describes the request in a Call and hands it
 * to send, which repeats attempt until a reply is final; attempt signs anew each time and borrows
 * a pooled curl handle. An HTTP error status still counts as a reply, so the callers of send judge
 * the status themselves. Listings follow continuation tokens page by page, and key_of turns the
 * names back into keys. Credentials are settled once, in create, which also initialises curl
 * before any handle is made.
 */
#include "store/s3.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace fernhold::store {
namespace {

using sigv4::Pairs;

// ---- endpoint -------------------------------------------------------------

struct Endpoint {
  std::string scheme;     // "https" or "http"
  std::string authority;  // host[:port], also the Host header
  std::string base_path;  // "" or "/path" without a trailing "/"
};

// Refuses what would end the path early or break the request line. Without the cast, a UTF-8 byte
// such as 0xC3 could be a negative char and pass for a control character.
bool bad_url_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '?' || c == '#' || c == '\\';
}

// "host[:port][/path]" with an optional "http://" or "https://" in front;
// HTTPS unless the scheme says otherwise.
Result<Endpoint> parse_endpoint(std::string_view text) {
  // Quotes the whole endpoint back, so it may be called only after the check for "@" below.
  auto invalid = [&](std::string_view why) {
    return fail(Error::backend(fmt::format("invalid s3:// endpoint `{}`: {}", text, why)));
  };
  Endpoint e{"https", {}, {}};
  std::string_view rest = text;
  // Absent and empty differ: "host" has no scheme and keeps HTTPS, while "://host" has an empty
  // one and is refused.
  std::optional<std::string_view> scheme;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = rest.substr(0, sep);
    rest.remove_prefix(sep + 3);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Before anything that quotes the text back: never echo what may be a
  // password.
  if (authority.find('@') != std::string_view::npos) {
    return fail(Error::backend("invalid s3:// endpoint: it must not hold a user name or password"));
  }
  if (scheme) {
    e.scheme = util::ascii::lowered(*scheme);
    if (e.scheme != "http" && e.scheme != "https") {
      return invalid("only http and https are supported");
    }
  }
  // attempt puts "/" and the bucket after the base path, so a slash kept here would double: "/s3/"
  // becomes "/s3", and "/" becomes empty.
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (authority.empty()) return invalid("it names no host");
  if (std::any_of(authority.begin(), authority.end(), bad_url_char) ||
      std::any_of(path.begin(), path.end(), bad_url_char)) {
    return invalid("it is not a plain address");
  }
  e.authority = authority;
  e.base_path = path;
  return e;
}

// ---- credentials ----------------------------------------------------------

std::optional<sigv4::Credentials> credentials_file(const std::filesystem::path& path,
                                                   const std::string& profile) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  sigv4::Credentials c;
  // Settings above the first heading fall under the empty section name. The caller never passes an
  // empty profile, so they are passed over.
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t(util::trim_white_space(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // The heading must equal the profile name once trimmed: "[ default ]" matches "default", but
      // "[profile work]" doesn't match "work".
      section = util::trim_white_space(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    if (section != profile) continue;
    // Splits at the first "=" only, so a value that itself ends in "==" is kept whole.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name(util::trim_white_space(std::string_view(t).substr(0, eq)));
    std::string value(util::trim_white_space(std::string_view(t).substr(eq + 1)));
    // A setting given twice for the profile takes its last value.
    if (name == "aws_access_key_id") c.access_key_id = value;
    if (name == "aws_secret_access_key") c.secret_access_key = value;
    if (name == "aws_session_token") c.session_token = value;
  }
  // Half a key pair is as good as none; the session token is optional.
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  return c;
}

// ---- easy-handle pool -----------------------------------------------------

void init_curl_once() {
  // curl's global set-up must be finished before the first easy handle is made. Stores created at
  // the same time on several threads wait here for the one call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle handles keep their connections, so later calls skip the handshakes.
class HandlePool {
 public:
  // Frees idle handles only. One still lent out isn't in the list, so no request may be running
  // when the pool goes.
  ~HandlePool() {
    for (CURL* h : idle_)
      curl_easy_cleanup(h);
  }
  // Lends the handle returned last, whose connection has been idle the shortest, or makes a new
  // one outside the lock. The caller must pass it to give afterwards; null means curl couldn't
  // make one.
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    // Clears the options, which still point at the finished attempt's local buffers, but keeps
    // open connections. It has to happen before the handle is in the list, where another thread
    // may take it.
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  // Limits the idle handles, not those in use: if 20 requests run at once and then all end, 16
  // handles stay and 4 are closed.
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// ---- one HTTP exchange ----------------------------------------------------

struct Call {
  const char* method;
  std::string object;  // object name in the bucket; empty: the bucket itself
  Pairs query;
  std::string range;  // Range header value, or empty
  // A view, not a copy: the caller's data must outlive send, because each retry hashes and uploads
  // it again.
  ByteView body;
  std::string what;  // names the request in error texts
};

// The outcome of one attempt. Unless code is CURLE_OK, status stays 0, transport_error says why,
// and body may hold the part that arrived before the failure.
struct Reply {
  CURLcode code = CURLE_OK;
  std::string transport_error;
  long status = 0;
  Bytes body;
};

// The read position in a request body. Each attempt makes its own, so a retry starts again at byte
// 0.
struct Upload {
  ByteView data;
  size_t pos = 0;
};

// Appends to the reply body. curl takes any count other than the one it offered as a failure and
// aborts the transfer.
size_t on_write(char* ptr, size_t size, size_t n, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  out->insert(out->end(), ptr, ptr + size * n);
  return size * n;
}

// With 10 bytes left and room for 16384 it copies 10; the next call returns 0, which tells curl
// that the body has ended.
size_t on_read(char* buffer, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t len = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, len);
  up->pos += len;
  return len;
}

// Lets curl rewind the body when it has to send it again within one attempt, as when a reused
// connection turns out to be closed. An offset equal to the size is accepted; the next read then
// returns 0.
int on_seek(void* userdata, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > up->data.size())
    return CURL_SEEKFUNC_FAIL;
  up->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Error texts are single lines of reasonable length.
std::string one_line(std::string_view s, size_t max = 300) {
  // The limit counts bytes before the dots: a text of 310 bytes comes out as 300 and "...". A
  // "\r\n" becomes two spaces.
  std::string out;
  for (char c : s.substr(0, max))
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  if (s.size() > max) out += "...";
  return out;
}

// Lists the connection troubles that another try may get past. Anything else, such as a failed
// certificate check or a malformed URL, would fail the same way again and is final.
bool transport_retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// A 400 is normally the request's own fault and final, but S3 also uses it for an upload that
// arrived too slowly, which only the code in the body reveals.
bool status_retryable(long status, const Bytes& body) {
  if (status >= 500 || status == 429) return true;
  if (status == 400) return s3::parse_error(body).code == "RequestTimeout";
  return false;
}

}  // namespace

namespace s3 {

// Never fails: an empty body, one that isn't XML or one with another root gives empty strings,
// because pugixml reads a missing node as empty text. Callers take an empty code as unknown.
ErrorBody parse_error(ByteView body) {
  ErrorBody e;
  if (body.empty()) return e;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return e;
  pugi::xml_node err = doc.child("Error");
  e.code = err.child_value("Code");
  e.message = err.child_value("Message");
  return e;
}

// Returns nothing for malformed XML or another root element, so that an error page isn't mistaken
// for an empty listing. A valid listing without entries gives a page with empty lists.
std::optional<ListPage> parse_list_page(ByteView body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!parsed || !root) return std::nullopt;
  ListPage page;
  for (pugi::xml_node n : root.children("Contents"))
    page.objects.emplace_back(n.child_value("Key"));
  for (pugi::xml_node n : root.children("CommonPrefixes"))
    page.prefixes.emplace_back(n.child_value("Prefix"));
  // A missing element reads as "", which makes this the last page.
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.next_token = root.child_value("NextContinuationToken");
  return page;
}

}  // namespace s3

// Takes the environment's values only when both key id and secret are there; otherwise everything
// comes from the credentials file, so a pair is never mixed from the two sources.
std::optional<sigv4::Credentials> default_credentials(const platform::UserEnv& env) {
  auto value = [&](std::string_view name) { return env.var(name).value_or(""); };
  sigv4::Credentials c{value("AWS_ACCESS_KEY_ID"), value("AWS_SECRET_ACCESS_KEY"),
                       value("AWS_SESSION_TOKEN")};
  if (!c.access_key_id.empty() && !c.secret_access_key.empty()) return c;
  auto path = platform::aws_credentials_file(env);
  if (!path) return std::nullopt;
  // A variable that is set but empty counts as unset.
  std::string profile = value("AWS_PROFILE");
  return credentials_file(*path, profile.empty() ? "default" : profile);
}

// The state behind an S3 object. create fills it in and requests only read it afterwards, apart
// from the pool, which has its own lock.
struct S3::Impl {
  S3Config config;
  Endpoint endpoint;
  std::optional<sigv4::Credentials> credentials;
  std::shared_ptr<util::Sleeper> sleeper;
  std::shared_ptr<const util::Clock> clock;
  long connect_timeout_s;
  long stall_timeout_s;
  HandlePool pool;
  // The sleeper wants a stop signal. No method here stops this one, so waits between retries
  // aren't cut short by it.
  util::StopSignal never_stopped;

  // The object name of a key: the prefix, "/" and the key.
  std::string object_of(std::string_view key) const {
    // An empty key gives "vault/" for the prefix "vault". The slash matters when listing
    // everything: it keeps out names such as "vault2/a".
    return config.prefix.empty() ? std::string(key) : fmt::format("{}/{}", config.prefix, key);
  }
  std::string display(std::string_view object) const {
    return fmt::format("s3://{}/{}", config.bucket, object);
  }

  // Signs and performs one request, without retrying. Credentials must be present, which send
  // checks first.
  Reply attempt(const Call& call) {
    Reply reply;
    // The bucket goes into the path, not the host name. The same encoded path is used for the URL
    // and for the signature, and the two must agree or the store refuses the request.
    std::string path = endpoint.base_path + "/" + sigv4::uri_encode(config.bucket, false);
    if (!call.object.empty()) path += "/" + sigv4::uri_encode(call.object, true);
    std::string query = sigv4::canonical_query(call.query);
    std::string url = fmt::format("{}://{}{}{}{}", endpoint.scheme, endpoint.authority, path,
                                  query.empty() ? "" : "?", query);

    sigv4::Request req{call.method, path, call.query, {}, sigv4::sha256_hex(call.body)};
    std::string date = sigv4::amz_date(clock->now_ms());
    // These headers are both signed and sent. One that must be covered by the signature has to be
    // added before authorization is called; "host" must equal the URL's authority.
    req.headers = {{"host", endpoint.authority},
                   {"x-amz-content-sha256", req.payload_hash},
                   {"x-amz-date", date}};
    if (!call.range.empty()) req.headers.emplace_back("range", call.range);
    if (!credentials->session_token.empty())
      req.headers.emplace_back("x-amz-security-token", credentials->session_token);
    std::string auth = sigv4::authorization(req, *credentials, config.region, "s3", date);

    // curl copies each appended string, so the temporaries may go at once. The list itself must
    // last through the transfer and be freed on every way out.
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers)
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    headers = curl_slist_append(headers, fmt::format("authorization: {}", auth).c_str());
    // Large bodies would otherwise wait for a "100 Continue" first.
    headers = curl_slist_append(headers, "Expect:");

    CURL* h = pool.take();
    if (!h) {
      curl_slist_free_all(headers);
      reply.code = CURLE_OUT_OF_MEMORY;
      reply.transport_error = "cannot create an HTTP handle";
      return reply;
    }
    // curl keeps pointers to this buffer, the upload, the headers and the reply body, so all of
    // them must live until the handle is reset in give.
    char errbuf[CURL_ERROR_SIZE] = {};
    Upload upload{call.body};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keys are sent exactly as written: "a/../b" names an object.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which doesn't work in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    // There is no limit on the total time, so a large object may take long on a slow line. Only a
    // transfer below 1 byte per second for stall_timeout_s is ended, as a timeout that send
    // retries.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_timeout_s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    std::string_view method = call.method;
    if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &upload);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
      // With the size known, curl sends a Content-Length instead of a chunked body, which a plain
      // S3 upload needs.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    } else if (method == "HEAD") {
      // Setting only the method name would leave curl waiting for a body that a HEAD reply never
      // brings.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      // Changes just the method name, here for DELETE; the exchange otherwise runs like a GET, so
      // an error body is still collected.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method);
    }

    reply.code = curl_easy_perform(h);
    if (reply.code == CURLE_OK) {
      // Statuses such as 404 or 503 arrive here too: to curl, any complete HTTP reply is a
      // success.
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
      // Not every failure fills the buffer, so curl's general text for the code stands in.
      reply.transport_error = errbuf[0] ? errbuf : curl_easy_strerror(reply.code);
    }
    pool.give(h);
    curl_slist_free_all(headers);
    return reply;
  }

  // Runs a request, retrying transient failures. Returns the final reply;
  // transport failures become `Backend` errors.
  Result<Reply> send(const Call& call) {
    if (!credentials) {
      return fail(Error::backend(fmt::format(
          "{} {}: no S3 credentials (give an access key pair, set AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY, or add them to the shared credentials file)",
          call.method, call.what)));
    }
    // Repeating is harmless for the requests made here: a PUT stores the same whole object again,
    // and a DELETE whose first reply was lost finds the key gone, which remove accepts.
    for (int retry = 0;; ++retry) {
      Reply reply = attempt(call);
      bool transient = reply.code != CURLE_OK ? transport_retryable(reply.code)
                                              : status_retryable(reply.status, reply.body);
      // When the retries run out, a lasting 503 is still returned as a reply and the caller turns
      // it into an error; only a transport failure becomes one here.
      if (!transient || retry == kMaxRetries) {
        if (reply.code != CURLE_OK)
          return fail(Error::backend(
              fmt::format("{} {}: {}", call.method, call.what, one_line(reply.transport_error))));
        return reply;
      }
      // 0.2 s, 0.4 s, 0.8 s, 1.6 s.
      sleeper->sleep(util::Millis(200LL << retry), never_stopped);
    }
  }

  Error status_error(const Call& call, const Reply& reply) const {
    s3::ErrorBody e = s3::parse_error(reply.body);
    std::string text = fmt::format("{} {}: HTTP {}", call.method, call.what, reply.status);
    if (!e.code.empty()) text += " " + e.code;
    if (!e.message.empty()) text += ": " + e.message;
    return Error::backend(one_line(text, 500));
  }

  // A 404 that means the key is missing rather than the bucket.
  static bool missing_key(const Reply& reply) {
    // A 404 without a readable error code counts as a missing key.
    return reply.status == 404 && s3::parse_error(reply.body).code != "NoSuchBucket";
  }

  // The whole object, or the part `range` names ("bytes=first-last").
  Result<Reply> fetch(std::string_view key, std::string range) {
    std::string object = object_of(key);
    Call call{"GET", object, {}, std::move(range), {}, display(object)};
    auto reply = send(call);
    if (!reply) return fail(reply.error());
    if (missing_key(*reply)) return fail(Error::not_found(std::string(key)));
    // 200 is accepted for a range request as well; get_range uses the status to see whether the
    // range was honoured.
    if (reply->status != 200 && reply->status != 206) return fail(status_error(call, *reply));
    return reply;
  }

  // Pages through a listing of every object name that begins with
  // `name_prefix`, after `start_after` when not empty, grouped at "/" when
  // `delimit`. Collects object names and common prefixes.
  Result<void> list_pages(const std::string& name_prefix, const std::string& start_after,
                          bool delimit, std::vector<std::string>& objects,
                          std::vector<std::string>& common) {
    std::string token;
    for (;;) {
      Pairs query{{"list-type", "2"}, {"prefix", name_prefix}};
      if (delimit) query.emplace_back("delimiter", "/");
      // start-after only places the first page. From then on the token carries the position, so
      // the two are never sent together.
      if (!token.empty())
        query.emplace_back("continuation-token", token);
      else if (!start_after.empty())
        query.emplace_back("start-after", start_after);
      Call call{"GET", "", std::move(query), {}, {}, "listing " + display(name_prefix)};
      auto reply = send(call);
      if (!reply) return fail(reply.error());
      if (reply->status != 200) return fail(status_error(call, *reply));

      auto page = s3::parse_list_page(reply->body);
      if (!page) return fail(Error::backend(fmt::format("GET {}: unreadable listing", call.what)));
      // Pages are appended as they come, so after a later failure the lists hold a partial result;
      // the callers drop it.
      std::move(page->objects.begin(), page->objects.end(), std::back_inserter(objects));
      std::move(page->prefixes.begin(), page->prefixes.end(), std::back_inserter(common));
      if (!page->truncated) return {};
      std::string next = std::move(page->next_token);
      // Going on with an empty or repeated token would fetch the same page for ever.
      if (next.empty() || next == token) {
        return fail(Error::backend(
            fmt::format("GET {}: truncated listing without a new continuation token", call.what)));
      }
      token = std::move(next);
    }
  }

  // The key of an object name: relative to the root, leading "/" removed.
  std::optional<std::string> key_of(std::string_view name) const {
    // With the prefix "vault", "vault/packs/ab" gives "packs/ab", while "vault" and "vault2/x"
    // give nothing. "vault/" gives an empty key, which both callers filter out.
    if (!config.prefix.empty()) {
      if (!name.starts_with(config.prefix) || name.size() == config.prefix.size() ||
          name[config.prefix.size()] != '/')
        return std::nullopt;
      name.remove_prefix(config.prefix.size() + 1);
    }
    while (!name.empty() && name.front() == '/')
      name.remove_prefix(1);
    return std::string(name);
  }
};

S3::S3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header doesn't
// have.
S3::~S3() = default;

// Sends no request: a wrong bucket or absent credentials show only at the first operation.
// options.env must be set when the config brings no credentials, since it is dereferenced then.
Result<std::unique_ptr<S3>> S3::create(S3Config config, S3Options options) {
  std::string endpoint_text = config.endpoint
                                  ? *config.endpoint
                                  : fmt::format("https://s3.{}.amazonaws.com", config.region);
  auto endpoint = parse_endpoint(endpoint_text);
  if (!endpoint) return fail(endpoint.error());
  init_curl_once();

  auto impl = std::make_unique<Impl>();
  // Must come before config is moved from below.
  if (config.credentials) {
    impl->credentials = sigv4::Credentials{
        config.credentials->access_key_id, config.credentials->secret_access_key, {}};
  } else {
    impl->credentials = default_credentials(*options.env);
  }
  impl->config = std::move(config);
  impl->endpoint = std::move(*endpoint);
  impl->sleeper = std::move(options.sleeper);
  impl->clock = std::move(options.clock);
  impl->connect_timeout_s = options.connect_timeout_s;
  impl->stall_timeout_s = options.stall_timeout_s;
  return std::unique_ptr<S3>(new S3(std::move(impl)));
}

Result<void> S3::put(std::string_view key, ByteView data) {
  std::string object = impl_->object_of(key);
  Call call{"PUT", object, {}, {}, data, impl_->display(object)};
  auto reply = impl_->send(call);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(impl_->status_error(call, *reply));
  return {};
}

Result<Bytes> S3::get(std::string_view key) {
  auto reply = impl_->fetch(key, {});
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

Result<Bytes> S3::get_range(std::string_view key, uint64_t offset, uint64_t len) {
  // A zero length has to leave here, or len - 1 below would wrap round.
  if (len == 0) {
    // No byte range is empty; ask whether the object is there instead.
    auto found = exists(key);
    if (!found) return fail(found.error());
    if (!*found) return fail(Error::not_found(std::string(key)));
    return Bytes{};
  }
  // Ranges include their last byte: offset 10 and length 5 ask for 10-14. A sum past the largest
  // uint64_t is held at that value instead of wrapping to a small one.
  uint64_t last = len - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + len - 1;
  auto reply = impl_->fetch(key, fmt::format("bytes={}-{}", offset, last));
  if (!reply) return fail(reply.error());
  Bytes& body = reply->body;
  if (reply->status == 200) {
    // A store that ignores ranges sends the whole object: cut the span out.
    size_t from = std::min<uint64_t>(offset, body.size());
    // For a 100-byte object, offset 95 and length 10 give the last 5 bytes. The result can thus be
    // shorter than asked, and an offset past the end gives none.
    size_t count = std::min<uint64_t>(len, body.size() - from);
    auto first = body.begin() + static_cast<ptrdiff_t>(from);
    return Bytes(first, first + static_cast<ptrdiff_t>(count));
  }
  return std::move(body);
}

Result<bool> S3::exists(std::string_view key) {
  std::string object = impl_->object_of(key);
  Call call{"HEAD", object, {}, {}, {}, impl_->display(object)};
  auto reply = impl_->send(call);
  if (!reply) return fail(reply.error());
  if (reply->status == 200) return true;
  // A HEAD reply has no body and so no error code, which is why missing_key isn't used and any 404
  // means absent.
  if (reply->status == 404) return false;
  return fail(impl_->status_error(call, *reply));
}

Result<void> S3::remove(std::string_view key) {
  std::string object = impl_->object_of(key);
  Call call{"DELETE", object, {}, {}, {}, impl_->display(object)};
  auto reply = impl_->send(call);
  if (!reply) return fail(reply.error());
  // Removing a key that is already gone succeeds; a missing bucket is still an error.
  if (reply->status == 200 || reply->status == 204 || Impl::missing_key(*reply)) return {};
  return fail(impl_->status_error(call, *reply));
}

Result<std::vector<std::string>> S3::list(std::string_view prefix) {
  return list_after(prefix, "");
}

Result<std::vector<std::string>> S3::list_after(std::string_view prefix, std::string_view after) {
  std::vector<std::string> objects, common;
  auto listed = impl_->list_pages(impl_->object_of(prefix),
                                  after.empty() ? std::string() : impl_->object_of(after),
                                  /*delimit=*/false, objects, common);
  if (!listed) return fail(listed.error());
  std::vector<std::string> keys;
  for (const std::string& name : objects) {
    auto key = impl_->key_of(name);
    // Checked again on the key itself, since key_of may have dropped leading slashes and a store
    // may ignore start-after. The comparison is strict, so "after" itself is left out, as is an
    // empty key.
    if (key && key->starts_with(prefix) && std::string_view(*key) > after)
      keys.push_back(std::move(*key));
  }
  // Gives byte order whatever order the store lists in.
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::vector<std::string>> S3::folders() {
  std::vector<std::string> objects, common;
  // The final slash makes the store group one level below the prefix. Listing "vault" without it
  // would return just "vault/" as the common prefix.
  std::string root = impl_->config.prefix.empty() ? "" : impl_->config.prefix + "/";
  auto listed = impl_->list_pages(root, "", /*delimit=*/true, objects, common);
  if (!listed) return fail(listed.error());
  std::vector<std::string> names;
  for (const std::string& p : common) {
    // "vault/docs/" becomes "docs/" and then "docs". Objects directly under the root are listed
    // too but aren't folders, so they go unused.
    auto key = impl_->key_of(p);
    if (!key) continue;
    std::string_view name = *key;
    while (!name.empty() && name.back() == '/')
      name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fernhold::store

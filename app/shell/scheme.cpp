/*
 * Serves the embedded bundle on a private origin and keeps requests on it. Both sides rely on
 * is_own: the handler denies foreign URLs, and methods other than GET, before loading an asset,
 * while the guard blocks what leaves the origin. The start address is built from the same
 * constants that is_own compares.
 */
#include "app/shell/scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/shell/bundle.h"

namespace fernhold::app::shell {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page is a secure context; CORS, for module scripts.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl start_url() {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/index.html");
  return url;
}

bool is_own(const QUrl& url) {
  // Port -1 means none was given, so an explicit port or user info makes the URL foreign.
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_own(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Escapes stay encoded, so /a%20b is looked up as written.
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  auto asset = load_asset(std::string_view(path.constData(), static_cast<size_t>(path.size())));
  // A damaged stream ends here too, as not found.
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  std::string bytes = asset->content_type.starts_with("text/html") ? with_policy(asset->bytes)
                                                                   : std::move(asset->bytes);
  // The job owns the buffer, which must outlive this call because the reply is read from it later.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->content_type), buffer);
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (is_own(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return;
  info.block(true);
}

}  // namespace fernhold::app::shell

#pragma once

// The application's own origin: a private URL scheme whose only host serves
// the embedded bundle. Every page the window shows comes from here, and
// nothing else may be loaded or navigated to.

#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace fernhold::app::shell {

inline constexpr char kScheme[] = "fernhold";
inline constexpr char kHost[] = "app";

// Registers the scheme with the web engine. Call before the QApplication is
// made.
void register_scheme();

// "fernhold://app/index.html": the page the window opens.
QUrl start_url();

// Whether `url` lies on the application's own origin.
bool is_own(const QUrl& url);

// Answers requests on the scheme from the embedded bundle: the decompressed
// bytes with their content type, every HTML page under the content security
// policy. A path that names no file fails as not found.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Blocks every request that leaves the application's origin (data: and
// blob: URLs stay inside the page), so that no remote content loads even if
// the page asked for it.
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace fernhold::app::shell

/*
 * Hosts the interface in a web view that navigates only to the application's own addresses.
 * `MainWindow` owns the event callbacks and its `Page` reports refused addresses and console
 * messages through them. Closing the window merely hides it, so the loaded page stays alive.
 * `make_profile` supplies the profile, which must exist before the window is built.
 */
#include "app/shell/window.h"

#include <QCloseEvent>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "app/native/diag.h"
#include "app/shell/scheme.h"
#include "platform/desktop.h"

namespace fernhold::app::shell {

namespace {

// Logical pixels, used as the starting size; `Shell::build` may then restore a saved geometry, and
// `fit_to_screen` may resize the window again.
constexpr int kWidth = 1040;
constexpr int kHeight = 740;
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 420;

// Links the user follows out of the interface open in the desktop's
// browser or mail program; nothing else leaves the application.
bool opens_outside(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
         scheme == QLatin1String("mailto");
}

}  // namespace

// Keeps the pointer rather than a copy, so `events` must stay in place for as long as the page can
// report anything.
Page::Page(QWebEngineProfile* profile, WindowEvents* events, QObject* parent)
    : QWebEnginePage(profile, parent), events_(events) {}

// Decides by address first, then by how the navigation began. A clicked https link in the main
// frame opens in the browser, yet still counts as refused and returns false, so the view stays
// where it is. The same link reached by a script or inside a subframe is only reported.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (is_own(url)) return true;
  if (main_frame && type == NavigationTypeLinkClicked && opens_outside(url)) {
    if (auto opened = platform::open_with_default(url.toString(QUrl::FullyEncoded).toStdString());
        !opened) {
      diag::log("opening a link: " + opened.error().to_string());
    }
  }
  if (events_->refused) events_->refused(url);
  return false;
}

// Null tells the web engine that no window will be provided, so a request for a new tab or window
// comes to nothing.
QWebEnginePage* Page::createWindow(WebWindowType) {
  return nullptr;
}

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                    const QString&) {
  if (events_->console) events_->console(message);
}

MainWindow::MainWindow(QWebEngineProfile* profile, WindowEvents events)
    : events_(std::move(events)), page_(new Page(profile, &events_, this)) {
  setPage(page_);
  setWindowTitle("Fernhold");
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  QWebEngineSettings* s = page_->settings();
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  // "Copy" of a recovery key or setup text writes to the clipboard; the page
  // never reads it.
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
}

// Ignoring the event keeps Qt from closing the window, and `show_main` can bring it back with its
// page intact. `closed` runs after the hide; the shell uses it to save the geometry and report the
// window as not shown.
void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  if (events_.closed) events_.closed();
}

QWebEngineProfile* make_profile(QObject* parent) {
  // Off the record: the interface keeps nothing in the browser's storage.
  auto* profile = new QWebEngineProfile(parent);
  // The handler and the interceptor are installed before the profile is returned, so even the
  // first page load passes through them.
  profile->installUrlSchemeHandler(kScheme, new SchemeHandler(profile));
  profile->setUrlRequestInterceptor(new RequestGuard(profile));
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  return profile;
}

}  // namespace fernhold::app::shell

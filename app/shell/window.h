#pragma once

// The one main window: a web view showing the embedded interface, confined
// to the application's own origin. Lives on the main thread from start-up
// until the process ends; closing it only hides it.

#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QWebEngineProfile;

namespace fernhold::app::shell {

// What the window reports to the rest of the shell and, in test builds, to
// a watcher. Every call happens on the main thread.
struct WindowEvents {
  // The user asked to close the window; it has been hidden.
  std::function<void()> closed;
  // A navigation away from the application's origin was refused.
  std::function<void(const QUrl&)> refused;
  // A message the page wrote to its console.
  std::function<void(const QString&)> console;
};

class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, WindowEvents* events, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  WindowEvents* events_;
};

class MainWindow final : public QWebEngineView {
 public:
  MainWindow(QWebEngineProfile* profile, WindowEvents events);

  Page* shell_page() const { return page_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  WindowEvents events_;
  Page* page_;
};

// A profile that keeps nothing on disk and loads only from the
// application's origin, serving it from the embedded bundle.
QWebEngineProfile* make_profile(QObject* parent);

}  // namespace fernhold::app::shell

// The program with test hooks, for the smoke test: each event of the page
// and the window is one line on standard output; standard input takes
//   js CODE   run CODE in the page
//   close     ask the window to close, as its close button does
//   visible   print whether the window is visible
//   tray      print the tray's tooltip and the pause item's text
//   end       ask the application to quit as the session's end does
//   shot PATH save a picture of the window's page as PNG at PATH
//   size W H  resize the window to W x H (it keeps to its minimum size)
// With PROBE_TRAY_SHOWN=1 it starts as on a desktop that shows the tray icon.

#include <fmt/format.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPixmap>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/native/diag.h"
#include "app/native/version.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"
#include "app/shell/window.h"

namespace {

void say(const std::string& line) {
  std::string one = line;
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  std::fprintf(stdout, "%s\n", one.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fernhold::app;
  diag::catch_crashes();
  diag::log(fmt::format("Fernhold {} started", version()));

  shell::Shell* running = nullptr;
  shell::Watcher watcher;
  watcher.page_loaded = [&](bool ok) {
    say(fmt::format("loaded {} visible={}", ok ? "ok" : "failed",
                    running && running->window()->isVisible() ? 1 : 0));
  };
  watcher.shown = [](bool shown) { say(fmt::format("shown {}", shown)); };
  watcher.console = [](const QString& m) { say("console " + m.toStdString()); };
  watcher.refused = [](const QUrl& url) { say("refused " + url.toString().toStdString()); };
  if (const char* tray = std::getenv("PROBE_TRAY_SHOWN"); tray && std::string(tray) == "1") {
    watcher.tray_shown = [] { return true; };
  }

  std::string pending;
  const int code = shell::run(argc, argv, watcher, [&](shell::Shell& s) {
    running = &s;
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &s);
    QObject::connect(input, &QSocketNotifier::activated, &s, [&, input] {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        input->setEnabled(false);
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.starts_with("js ")) {
          running->window()->page()->runJavaScript(QString::fromStdString(line.substr(3)));
        } else if (line == "close") {
          running->window()->close();
        } else if (line == "end") {
          QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
        } else if (line == "tray") {
          say(fmt::format("tray {} | {}", running->tray()->icon()->toolTip().toStdString(),
                          running->tray()->pause_item()->text().toStdString()));
        } else if (line == "visible") {
          say(fmt::format("visible {}", running->window()->isVisible() ? 1 : 0));
        } else if (line.starts_with("shot ")) {
          const std::string path = line.substr(5);
          const bool saved = running->window()->grab().save(QString::fromStdString(path), "PNG");
          say(saved ? "shot " + path : "shot failed " + path);
        } else if (line.starts_with("size ")) {
          int w = 0, h = 0;
          if (std::sscanf(line.c_str() + 5, "%d %d", &w, &h) == 2) running->window()->resize(w, h);
          const QSize now = running->window()->size();
          say(fmt::format("size {} {}", now.width(), now.height()));
        }
      }
    });
  });
  std::fflush(nullptr);
  std::_Exit(code);
}

#pragma once

// The desktop application: one instance per user, its window with the
// embedded interface, the bridge, the tray, and the orderly quit that stops
// every folder's runner.
//
// Everything here runs on the main thread, but for the refresher and quit
// waiter threads it starts and the pool that runs commands.

#include <QApplication>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/app_state.h"
#include "app/native/dispatch.h"
#include "util/error.h"

class QLocalServer;
class QWebEngineProfile;

namespace fernhold::app::shell {

class Bridge;
class MainWindow;
class Tray;

// The application object: an exit request the system raises on its own (the
// session ending) goes through the shell's quit instead of ending the loop.
class ShellApplication final : public QApplication {
 public:
  ShellApplication(int& argc, char** argv);
  std::function<void()> on_quit_request;

 protected:
  bool event(QEvent* e) override;
};

// What a test build watches; empty in the program.
struct Watcher {
  std::function<void(bool ok)> page_loaded;
  std::function<void(bool shown)> shown;
  std::function<void(const QString&)> console;
  std::function<void(const QUrl&)> refused;
  // Whether the desktop shows the tray icon, for a test display without a
  // tray; when empty, the desktop is asked.
  std::function<bool()> tray_shown;
};

struct Options {
  std::vector<std::string> argv;
  RunnerHooks hooks;
  Watcher watcher;
};

class Shell final : public QObject {
 public:
  // Builds the shell and runs the start-up. None when another instance runs:
  // it has been asked to show its window.
  [[nodiscard]] static util::Result<std::unique_ptr<Shell>> start(ShellApplication& app,
                                                                  Options options);
  ~Shell() override;

  void show_main();
  void shown(bool visible);
  void fit_to_screen();
  void quit();

  MainWindow* window() const { return window_; }
  Tray* tray() const { return tray_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

  // Ends the threads of ours that touch the window system. Before the
  // application object goes.
  void stop_threads();

 private:
  Shell(ShellApplication& app, Options options);
  util::Result<void> build();
  void setup();
  void save_geometry();

  ShellApplication& app_;
  Options options_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppState> state_;
  QWebEngineProfile* profile_ = nullptr;
  MainWindow* window_ = nullptr;
  Bridge* bridge_ = nullptr;
  Tray* tray_ = nullptr;
  QLocalServer* server_ = nullptr;
};

// What the second launch does: true when a running instance holds the data
// home's lock and was asked to show itself (the caller then exits); false
// when this process is the first and now holds the lock.
[[nodiscard]] util::Result<bool> hand_over_to_running_instance(
    const std::vector<std::string>& argv);

// The program's whole life after the crash hook: builds the application,
// runs it and answers its exit code. Nothing is torn down: the caller ends
// the process at once with `std::_Exit`, so that no static destructor runs
// under runner threads still finishing their engines.
int run(int argc, char** argv, Watcher watcher = {}, std::function<void(Shell&)> started = nullptr);

}  // namespace fernhold::app::shell

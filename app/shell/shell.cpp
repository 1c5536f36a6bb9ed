#include "app/shell/shell.h"

#include <fmt/format.h>

#include <QDir>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScreen>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/native/autostart.h"
#include "app/native/commands/application.h"
#include "app/native/diag.h"
#include "app/native/engine_hooks.h"
#include "app/native/quit.h"
#include "app/native/version.h"
#include "app/native/window.h"
#include "app/shell/bridge.h"
#include "app/shell/scheme.h"
#include "app/shell/tray.h"
#include "app/shell/window.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/quit_signals.h"
#include "platform/user_env.h"
#include "util/blake3.h"
#include "util/hex.h"

// The shell's resources live in a static library: bring them in by name.
static void init_resources() {
  Q_INIT_RESOURCE(shell);
}

namespace fernhold::app::shell {
namespace fs = std::filesystem;

namespace {

// Commands that wait on vaults, the network or other threads run here; the
// pool lives as long as the process, so a task still running at exit is cut
// off rather than waited for.
constexpr int kPoolThreads = 16;
// How long a second launch tries to reach the running instance, which may
// still be starting.
constexpr std::chrono::seconds kHandOverWait{10};
constexpr std::chrono::milliseconds kHandOverStep{100};
constexpr int kConnectTimeoutMs = 1000;
// The longest socket path a launch reads from the lock.
constexpr size_t kSocketPathLimit = 4096;

class QtPool final : public Pool {
 public:
  QtPool() : pool_(new QThreadPool) { pool_->setMaxThreadCount(kPoolThreads); }
  void post(std::function<void()> task) override { pool_->start(std::move(task)); }

 private:
  QThreadPool* pool_;  // never destroyed: see kPoolThreads
};

fs::path data_home() {
  return Config::file().parent_path();
}

fs::path geometry_file() {
  return data_home() / "window-geometry";
}

// Held by the data home's running instance, whatever the environment it was
// started from; it holds the path of the instance's socket.
fs::path instance_lock_file() {
  return data_home() / "instance.lock";
}

// The socket of the data home's running instance: in the user's runtime
// folder when there is one, else in the data home itself.
fs::path instance_socket() {
  const std::string home = data_home().lexically_normal().string();
  const util::blake3::Digest digest =
      util::blake3::hash(std::span(reinterpret_cast<const uint8_t*>(home.data()), home.size()));
  const std::string name = "fernhold-" + util::to_hex(std::span(digest.data(), 8)) + ".sock";
  if (auto runtime = platform::user_runtime_dir(*platform::system_env())) return *runtime / name;
  return data_home() / name;
}

// Held for the whole life of the first instance.
std::optional<platform::FileLock>& instance_lock() {
  static auto* lock = new std::optional<platform::FileLock>();
  return *lock;
}

bool tell_running_instance(const QString& socket, const QByteArray& message) {
  QLocalSocket s;
  s.connectToServer(socket);
  if (!s.waitForConnected(kConnectTimeoutMs)) return false;
  s.write(message);
  s.waitForBytesWritten(kConnectTimeoutMs);
  s.disconnectFromServer();
  return true;
}

// What the updater asks of the application.
class UpdaterHost final : public update::Host {
 public:
  UpdaterHost(std::shared_ptr<AppState> state, QPointer<Shell> shell)
      : state_(std::move(state)), shell_(std::move(shell)) {}

  bool shown() const override { return state_->shown; }
  bool auto_update() const override {
    std::lock_guard lock(state_->config_mu);
    return state_->config.auto_update.value_or(true);
  }
  bool all_settled() const override {
    return commands::all_settled(commands::quick_overview(*state_));
  }
  void quit() override {
    QMetaObject::invokeMethod(
        qApp,
        [shell = shell_] {
          if (shell) shell->quit();
        },
        Qt::QueuedConnection);
  }
  void log(std::string_view line) override { diag::log(line); }

 private:
  std::shared_ptr<AppState> state_;
  QPointer<Shell> shell_;
};

}  // namespace

ShellApplication::ShellApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setQuitOnLastWindowClosed(false);
  setApplicationName("Fernhold");
  setApplicationVersion(
      QString::fromUtf8(version().data(), static_cast<qsizetype>(version().size())));
}

bool ShellApplication::event(QEvent* e) {
  if (e->type() == QEvent::Quit && on_quit_request) {
    on_quit_request();
    return true;
  }
  return QApplication::event(e);
}

util::Result<bool> hand_over_to_running_instance(const std::vector<std::string>& argv) {
  std::error_code ec;
  fs::create_directories(data_home(), ec);
  const fs::path lock_file = instance_lock_file();
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock) return util::fail(std::move(lock.error()));
    if (*lock) {
      // Until this instance listens, later launches find no socket rather
      // than one a crashed instance left.
      if (auto w = (*lock)->write(""); !w) return util::fail(std::move(w.error()));
      instance_lock().emplace(std::move(**lock));
      return false;
    }
    // The running instance ignores what it is told; the arguments and the
    // folder go along so it could tell launches apart.
    QJsonArray args;
    for (const std::string& a : argv)
      args.append(QString::fromStdString(a));
    const QByteArray message =
        QJsonDocument(QJsonObject{{"args", args}, {"cwd", QDir::currentPath()}})
            .toJson(QJsonDocument::Compact);
    // The running instance may have been started from another environment
    // (another runtime folder, or none): the lock tells where it listens,
    // once it does.
    auto socket = platform::read_regular(
        lock_file, {.links = platform::Links::no_follow, .limit = kSocketPathLimit});
    if (socket && !socket->empty() &&
        tell_running_instance(QString::fromStdString(*socket), message)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return util::fail(util::Error("Fernhold is already running but does not answer"));
    }
    std::this_thread::sleep_for(kHandOverStep);
  }
}

Shell::Shell(ShellApplication& app, Options options)
    : app_(app),
      options_(std::move(options)),
      dispatcher_(std::make_shared<Dispatcher>(command_table(), std::make_shared<QtPool>())) {}

Shell::~Shell() {
  stop_threads();
}

util::Result<std::unique_ptr<Shell>> Shell::start(ShellApplication& app, Options options) {
  std::unique_ptr<Shell> shell(new Shell(app, std::move(options)));
  if (auto built = shell->build(); !built) return util::fail(std::move(built.error()));
  shell->setup();
  return shell;
}

util::Result<void> Shell::build() {
  // Later launches reach this instance through its socket, whose path they
  // read from the lock.
  const QString name = QString::fromStdString(instance_socket().string());
  QLocalServer::removeServer(name);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (server_->listen(name)) {
    if (instance_lock()) {
      if (auto w = instance_lock()->write(server_->fullServerName().toStdString()); !w) {
        diag::log("later launches cannot find this one: " + w.error().to_string());
      }
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* s = server_->nextPendingConnection()) {
        connect(s, &QLocalSocket::readyRead, s, [s] { s->readAll(); });
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        show_main();
      }
    });
  } else {
    // One instance still holds: the lock keeps later launches out.
    diag::log(fmt::format("later launches cannot reach this one: {}",
                          server_->errorString().toStdString()));
  }

  // The quit signals and the session's end go through `quit`.
  auto fd = platform::watch_quit_signals();
  if (!fd) return util::fail(std::move(fd.error()));
  auto* notifier = new QSocketNotifier(*fd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this, fd = *fd] {
    if (platform::drain_quit_signals(fd) > 0) quit();
  });
  app_.on_quit_request = [this] { quit(); };

  profile_ = make_profile(this);
  WindowEvents events;
  events.closed = [this] {
    save_geometry();
    shown(false);
  };
  events.refused = options_.watcher.refused;
  events.console = options_.watcher.console;
  window_ = new MainWindow(profile_, std::move(events));
  window_->setWindowIcon(tray_icon(tray::Image::synced));
  if (auto saved = platform::read_regular(geometry_file())) {
    window_->restoreGeometry(QByteArray::fromStdString(*saved));
  }

  bridge_ = new Bridge(dispatcher_, window_, this);
  auto* channel = new QWebChannel(window_->shell_page());
  channel->registerObject("shell", bridge_);
  window_->shell_page()->setWebChannel(channel, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName("fernhold-bridge");
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  window_->shell_page()->scripts().insert(script);
  if (options_.watcher.page_loaded) {
    connect(window_->shell_page(), &QWebEnginePage::loadFinished, this,
            [this](bool ok) { options_.watcher.page_loaded(ok); });
  }
  // The page loads now, while the window may stay hidden.
  window_->load(start_url());
  return {};
}

void Shell::setup() {
  Config config = Config::load_from(Config::file());
  state_ = std::make_shared<AppState>(std::move(config), options_.hooks);
  for (const FolderConfig& folder : state_->config.folders) {
    if (!folder.paused) state_->runners.start(folder.path);
  }
  // Starting at login is on unless the settings turn it off.
  if (auto set = autostart::imp::set(state_->config.start_at_login != false); !set) {
    diag::log(set.error().to_string());
  }
  // The host lives as long as the updater: for the whole process.
  auto* host = new UpdaterHost(state_, QPointer<Shell>(this));
  state_->updater = std::make_unique<update::Updater>(*host, update::Options::for_this_program());
  dispatcher_->manage(state_);
  fit_to_screen();
  state_->updater->start();

  tray_ = new Tray(TrayActions{[this] { show_main(); },
                               [this] { commands::toggle_pause_all(*state_); }, [this] { quit(); }},
                   this);
  // The overview is read on the refresher's thread; only changes reach the
  // main thread.
  tray_->start_refresher(
      [state = state_] { return tray::summary_of(commands::quick_overview(*state)); });

  const bool tray_shown = options_.watcher.tray_shown ? options_.watcher.tray_shown()
                                                      : QSystemTrayIcon::isSystemTrayAvailable();
  if (starts_hidden(options_.argv, tray_shown)) return;
  show_main();
}

void Shell::show_main() {
  if (!window_ || !state_) return;
  window_->show();
  window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->raise();
  window_->activateWindow();
  state_->shown = true;
  bridge_->emit_event("window-shown", "true");
  if (options_.watcher.shown) options_.watcher.shown(true);
}

void Shell::shown(bool visible) {
  if (state_) state_->shown = visible;
  bridge_->emit_event("window-shown", visible ? "true" : "false");
  if (options_.watcher.shown) options_.watcher.shown(visible);
}

void Shell::fit_to_screen() {
  if (!window_) return;
  QScreen* screen = window_->screen();
  if (!screen) return;
  const qreal ratio = screen->devicePixelRatio();
  const QRect area = screen->availableGeometry();
  const QRect frame = window_->frameGeometry();
  auto physical = [ratio](int logical) {
    return static_cast<uint32_t>(std::max(0, qRound(logical * ratio)));
  };
  auto size = fitted_size({physical(frame.width()), physical(frame.height())},
                          {physical(area.width()), physical(area.height())});
  if (!size) return;
  window_->resize(qRound(size->width / ratio), qRound(size->height / ratio));
  QRect placed = window_->frameGeometry();
  placed.moveCenter(area.center());
  window_->move(placed.topLeft());
}

void Shell::quit() {
  if (window_) {
    save_geometry();
    window_->hide();
    shown(false);
  }
  diag::log("quitting");
  start_quit_waiter(state_ ? state_->runners.stop_all() : std::vector<RunnerThread>{}, [] {
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
}

void Shell::save_geometry() {
  if (!window_) return;
  const QByteArray bytes = window_->saveGeometry();
  std::error_code ec;
  fs::create_directories(data_home(), ec);
  fs::path temp = geometry_file();
  temp += ".tmp";
  if (auto saved = platform::replace_file(
          geometry_file(), temp,
          util::as_bytes(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))));
      !saved) {
    diag::log("saving the window's place: " + saved.error().to_string());
  }
}

void Shell::stop_threads() {
  if (tray_) tray_->stop_refresher();
}

int run(int argc, char** argv, Watcher watcher, std::function<void(Shell&)> started) {
  std::vector<std::string> args(argv, argv + argc);
  init_resources();
  register_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Neither the application nor the shell is ever destroyed: the process
  // ends right after the loop, and the web engine's objects, the pool and
  // threads that may still run never see their teardown.
  auto* app = new ShellApplication(argc, argv);

  auto other = hand_over_to_running_instance(args);
  if (!other) {
    diag::log("Fernhold failed to start: " + other.error().to_string());
    std::fprintf(stderr, "Fernhold failed to start: %s\n", other.error().to_string().c_str());
    return 1;
  }
  if (*other) return 0;

  Options options;
  options.argv = std::move(args);
  options.hooks = engine_hooks();
  options.watcher = std::move(watcher);
  auto built = Shell::start(*app, std::move(options));
  if (!built) {
    diag::log("Fernhold failed to start: " + built.error().to_string());
    std::fprintf(stderr, "Fernhold failed to start: %s\n", built.error().to_string().c_str());
    return 1;
  }
  Shell* shell = built->release();
  if (started) started(*shell);
  const int code = app->exec();
  shell->stop_threads();
  return code;
}

}  // namespace fernhold::app::shell

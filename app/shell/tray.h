#pragma once

// The tray icon with its menu, and the refresher thread that keeps its
// image, tooltip and pause item in step with the folders' status.
//
// The icon and menu live on the main thread. The refresher reads the status
// on a thread of its own every few seconds and hands changes to the main
// thread; `stop` ends it (and waits for it) before the icon goes away.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/native/tray.h"
#include "util/clock.h"

namespace fernhold::app::shell {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> toggle_pause;
  std::function<void()> quit;
};

class Tray final : public QObject {
 public:
  explicit Tray(TrayActions actions, QObject* parent = nullptr);
  ~Tray() override;

  // Shows the change on the icon and the pause item. Main thread.
  void apply(const tray::Update& update);

  // Starts the refresher with `read`, which answers the folders' summary (on
  // the refresher's thread).
  void start_refresher(std::function<tray::Summary()> read);
  void stop_refresher();

  QSystemTrayIcon* icon() const { return icon_; }
  QAction* pause_item() const { return pause_; }

 private:
  struct Relay {
    std::mutex mu;
    Tray* tray = nullptr;
  };
  TrayActions actions_;
  std::unique_ptr<QMenu> menu_;
  QAction* pause_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  std::shared_ptr<util::StopSignal> stop_;
  std::thread refresher_;
};

// The built-in image for `image`; a failure to decode one is a programming
// error that ends the program.
QIcon tray_icon(tray::Image image);

}  // namespace fernhold::app::shell

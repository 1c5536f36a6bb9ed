/*
 * Puts an icon with a small menu in the system tray and keeps it current from a background thread.
 * Clicks run the callbacks in `actions_`. The thread polls a summary, and when `tray::refresh`
 * yields an update it queues a call to `apply` on the tray's own thread. The two threads share the
 * stop signal and the relay, whose mutex guards the pointer back to the tray.
 */
#include "app/shell/tray.h"

#include <QFile>
#include <QImage>
#include <QPixmap>

#include "platform/thread.h"

namespace fernhold::app::shell {

QIcon tray_icon(tray::Image image) {
  const char* file = ":/fernhold/icons/synced.png";
  switch (image) {
    case tray::Image::error:
      file = ":/fernhold/icons/error.png";
      break;
    case tray::Image::syncing:
      file = ":/fernhold/icons/syncing.png";
      break;
    case tray::Image::paused:
      file = ":/fernhold/icons/paused.png";
      break;
    case tray::Image::synced:
      break;
  }
  QFile f(file);
  QImage decoded;
  // The path names a Qt resource, so `init_resources` must run before the first icon is requested;
  // a missing file is as fatal as a bad PNG.
  if (!f.open(QIODevice::ReadOnly) || !decoded.loadFromData(f.readAll(), "PNG")) {
    qFatal("tray icons are valid PNGs");
  }
  return QIcon(QPixmap::fromImage(decoded));
}

Tray::Tray(TrayActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  // Set before any refresher starts, because a refresher that finds null here ends its thread.
  relay_->tray = this;
  QAction* open = menu_->addAction("Open Fernhold");
  pause_ = menu_->addAction("Pause syncing");
  menu_->addSeparator();
  QAction* quit = menu_->addAction("Quit Fernhold");
  connect(open, &QAction::triggered, this, [this] { actions_.open(); });
  connect(pause_, &QAction::triggered, this, [this] { actions_.toggle_pause(); });
  connect(quit, &QAction::triggered, this, [this] { actions_.quit(); });

  icon_ = new QSystemTrayIcon(tray_icon(tray::kFirstImage), this);
  icon_->setToolTip(QString::fromUtf8(tray::kFirstTooltip.data(),
                                      static_cast<qsizetype>(tray::kFirstTooltip.size())));
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A plain left click; the menu has its own button, double clicks and
    // middle clicks do nothing.
    if (r == QSystemTrayIcon::Trigger) actions_.open();
  });
  // Without a tray host this shows nothing until one appears.
  icon_->show();
}

Tray::~Tray() {
  // Join before locking: with `mu` held, a refresher waiting for it could never finish and the
  // join would hang.
  stop_refresher();
  std::lock_guard lock(relay_->mu);
  relay_->tray = nullptr;
}

void Tray::apply(const tray::Update& update) {
  icon_->setIcon(tray_icon(update.image));
  icon_->setToolTip(QString::fromStdString(update.tooltip));
  pause_->setText(QString::fromStdString(update.pause_text));
}

void Tray::start_refresher(std::function<tray::Summary()> read) {
  // Assigning over a joinable `std::thread` terminates the process, so an earlier refresher is
  // joined first. The new one gets a fresh signal, as the old one has been stopped.
  stop_refresher();
  stop_ = std::make_shared<util::StopSignal>();
  refresher_ =
      platform::start_thread("tray", [read = std::move(read), stop = stop_, relay = relay_] {
        std::optional<tray::Update> last;  // nothing applied yet: the first pass shows
        do {
          if (auto update = tray::refresh(read(), last)) {
            std::lock_guard lock(relay->mu);
            if (!relay->tray) return;
            // Posting under the lock keeps the destructor from clearing the pointer between the
            // check and the call. The update is copied because the queued call outlives this pass.
            QMetaObject::invokeMethod(
                relay->tray, [t = relay->tray, u = *update] { t->apply(u); }, Qt::QueuedConnection);
          }
        } while (!stop->wait_for(tray::kRefreshEvery));
      });
}

void Tray::stop_refresher() {
  // Repeated calls do nothing more, which matters because `Shell::stop_threads` and the destructor
  // both come here. The join waits out a `read` in progress.
  if (stop_) stop_->stop();
  if (refresher_.joinable()) refresher_.join();
}

}  // namespace fernhold::app::shell

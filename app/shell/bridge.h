#pragma once

// The page's side of the command dispatcher: one object registered on the
// page's web channel. The page calls `call` (and the two dialogs) with a
// number of its choosing and hears the answer through `answered` with that
// number; events reach it through `emitted`. All texts are JSON.
//
// Lives on the main thread. Answers of pool commands arrive from pool
// threads and are handed to the main thread; they are dropped once the
// bridge is gone.

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "app/native/dispatch.h"

class QWidget;

namespace fernhold::app::shell {

class Bridge final : public QObject {
  Q_OBJECT

 public:
  Bridge(std::shared_ptr<Dispatcher> dispatcher, QWidget* dialog_parent, QObject* parent);
  ~Bridge() override;

  // Sends `event` with the JSON text `payload` to the page.
  void emit_event(const QString& event, const QString& payload);

 public slots:
  void call(int id, const QString& name, const QString& args);
  void openDialog(int id, const QString& options);
  void saveDialog(int id, const QString& options);

 signals:
  void answered(int id, bool ok, const QString& payload);
  void emitted(const QString& event, const QString& payload);

 private:
  struct Relay;
  std::shared_ptr<Dispatcher> dispatcher_;
  QPointer<QWidget> dialog_parent_;
  std::shared_ptr<Relay> relay_;
};

// The script installed on the page before its own scripts: qwebchannel.js
// and the adapter that makes `window.fernholdBridge` from the object above.
QString bridge_script();

}  // namespace fernhold::app::shell

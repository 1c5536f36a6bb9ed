/*
 * Carries the page's calls to the dispatcher and to native file dialogs, and sends answers and
 * events back as signals. A command's answer passes through a relay shared by the bridge and its
 * pending callbacks, which queues it to the bridge's thread. The relay's mutex guards its pointer
 * to the bridge, which the destructor clears, so a late answer finds nothing to reach. Dialog
 * answers skip the relay, because they arise in handlers connected to the bridge itself.
 */
#include "app/shell/bridge.h"

#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>

namespace fernhold::app::shell {

// The way back from pool threads: posts to the bridge while it lives.
struct Bridge::Relay {
  std::mutex mu;
  Bridge* bridge = nullptr;

  void answer(int id, const Answer& a) {
    std::lock_guard lock(mu);
    if (!bridge) return;
    // Posting under the lock keeps the destructor from finishing in between; Qt discards a queued
    // call whose receiver is destroyed before it runs.
    QMetaObject::invokeMethod(
        bridge,
        [b = bridge, id, ok = a.ok, text = QString::fromStdString(a.text)] {
          emit b->answered(id, ok, text);
        },
        Qt::QueuedConnection);
  }
};

namespace {

QString to_json(const QJsonValue& v) {
  if (v.isNull()) return "null";
  if (v.isString()) {
    // A lone string: wrap it in an array to write it, then cut the brackets.
    QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // The text a"b is written as ["a\"b"] and leaves as "a\"b", with quotes and escapes kept.
    return QString::fromUtf8(a.mid(1, a.size() - 2));
  }
  if (v.isArray())
    return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
  return "null";
}

// "Text (*.txt)" lines from [{"name", "extensions"}].
QStringList name_filters(const QJsonArray& filters) {
  QStringList out;
  for (const QJsonValue& f : filters) {
    QStringList patterns;
    for (const QJsonValue& e : f.toObject().value("extensions").toArray()) {
      patterns << "*." + e.toString();
    }
    // A filter named Text with txt and md becomes "Text (*.txt *.md)"; one without extensions is
    // dropped.
    if (!patterns.isEmpty())
      out << f.toObject().value("name").toString() + " (" + patterns.join(' ') + ")";
  }
  return out;
}

}  // namespace

Bridge::Bridge(std::shared_ptr<Dispatcher> dispatcher, QWidget* dialog_parent, QObject* parent)
    : QObject(parent),
      dispatcher_(std::move(dispatcher)),
      dialog_parent_(dialog_parent),
      relay_(std::make_shared<Relay>()) {
  relay_->bridge = this;
}

Bridge::~Bridge() {
  std::lock_guard lock(relay_->mu);
  relay_->bridge = nullptr;
}

void Bridge::emit_event(const QString& event, const QString& payload) {
  emit emitted(event, payload);
}

void Bridge::call(int id, const QString& name, const QString& args) {
  const std::string command = name.toStdString();
  // The callback holds the relay, not the bridge, so it may run after the bridge is gone.
  const bool handled = dispatcher_->dispatch(
      command, args.toStdString(), [relay = relay_, id](Answer a) { relay->answer(id, a); });
  if (!handled) emit answered(id, false, QString::fromStdString(not_found(command)));
}

void Bridge::openDialog(int id, const QString& options) {
  // Text that is not a JSON object yields an empty one, leaving a single-file dialog without
  // filters.
  const QJsonObject o = QJsonDocument::fromJson(options.toUtf8()).object();
  auto* dialog = new QFileDialog(dialog_parent_, o.value("title").toString());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const bool multiple = o.value("multiple").toBool();
  if (o.value("directory").toBool()) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList filters = name_filters(o.value("filters").toArray());
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
  }
  // With the bridge as context, the connection ends when it is destroyed. Cancelling also emits
  // finished, so the page then hears success with null.
  connect(dialog, &QFileDialog::finished, this, [this, dialog, id, multiple](int result) {
    QJsonValue answer;
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty()) {
      answer =
          multiple ? QJsonValue(QJsonArray::fromStringList(chosen)) : QJsonValue(chosen.first());
    }
    emit answered(id, true, to_json(answer));
  });
  dialog->open();
}

void Bridge::saveDialog(int id, const QString& options) {
  const QJsonObject o = QJsonDocument::fromJson(options.toUtf8()).object();
  auto* dialog = new QFileDialog(dialog_parent_, o.value("title").toString());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  QStringList filters = name_filters(o.value("filters").toArray());
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  const QString proposed = o.value("defaultPath").toString();
  if (!proposed.isEmpty()) dialog->selectFile(proposed);
  connect(dialog, &QFileDialog::finished, this, [this, dialog, id](int result) {
    QJsonValue answer;
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty()) answer = chosen.first();
    emit answered(id, true, to_json(answer));
  });
  // Returns at once; the handler above answers when the dialog finishes.
  dialog->open();
}

QString bridge_script() {
  QString script;
  QFile channel(":/qtwebchannel/qwebchannel.js");
  // The channel library goes first, so that the adapter can use it; a resource that does not open
  // is left out.
  if (channel.open(QIODevice::ReadOnly)) script += QString::fromUtf8(channel.readAll());
  QFile adapter(":/fernhold/bridge.js");
  if (adapter.open(QIODevice::ReadOnly)) script += QString::fromUtf8(adapter.readAll());
  return script;
}

}  // namespace fernhold::app::shell

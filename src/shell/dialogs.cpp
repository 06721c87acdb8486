#include "shell/dialogs.h"

#include <QFileDialog>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>

namespace velmora::shell {

namespace {

QString name_filters(const commands::FileDialogOptions& options) {
  QStringList out;
  for (const commands::FileFilter& f : options.filters) {
    QStringList patterns;
    for (const std::string& e : f.extensions) patterns << "*." + QString::fromStdString(e);
    if (patterns.isEmpty()) continue;
    out << QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.name), patterns.join(' '));
  }
  return out.join(QStringLiteral(";;"));
}

QFileDialog* make_file_dialog(const commands::FileDialogOptions& options, QWidget* parent) {
  auto* dlg = new QFileDialog(parent, QString::fromStdString(options.title),
                              QString::fromStdString(options.default_path), name_filters(options));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  return dlg;
}

}  // namespace

void show_message_box(host::MessageBoxSpec spec, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(spec.level == host::MessageBoxSpec::Level::kWarning ? QMessageBox::Warning
                                                                  : QMessageBox::Information);
  box->setWindowTitle(QString::fromStdString(spec.title));
  box->setText(QString::fromStdString(spec.text));
  const QString ok_label = spec.ok_label.empty() ? QStringLiteral("确定") : QString::fromStdString(spec.ok_label);
  QPushButton* ok = box->addButton(ok_label, QMessageBox::AcceptRole);
  QPushButton* second = nullptr;
  if (!spec.cancel_label.empty())
    second = box->addButton(QString::fromStdString(spec.cancel_label), QMessageBox::ActionRole);
  // Esc and the close button need an escape button, or QMessageBox either
  // ignores them or maps them to a visible button. A hidden one keeps both
  // apart from the two answers.
  QPushButton* dismiss = box->addButton(QMessageBox::Cancel);
  dismiss->hide();
  box->setEscapeButton(dismiss);
  box->setDefaultButton(ok);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, ok, second, done = std::move(spec.on_done)]() {
                     std::optional<bool> answer;
                     QAbstractButton* clicked = box->clickedButton();
                     if (clicked == ok) answer = true;
                     else if (second && clicked == second) answer = false;
                     if (done) done(answer);
                   });
  if (spec.focus) {
    box->open();
    return;
  }
  // Modeless (a message box is modal unless told otherwise): Qt activates a
  // modal window as it maps it, whatever the window manager would decide.
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  box->show();
}

void show_open_dialog(const commands::FileDialogOptions& options, QWidget* parent,
                      std::function<void(QJsonValue)> done) {
  QFileDialog* dlg = make_file_dialog(options, parent);
  const bool directory = options.directory;
  const bool multiple = options.multiple;
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  if (directory) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dlg->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QObject::connect(dlg, &QDialog::finished, dlg, [dlg, multiple, done = std::move(done)](int result) {
    if (result != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return done(QJsonValue::Null);
    const QStringList files = dlg->selectedFiles();
    if (!multiple) return done(files.first());
    done(QJsonArray::fromStringList(files));
  });
  dlg->open();
}

void show_save_dialog(const commands::FileDialogOptions& options, QWidget* parent,
                      std::function<void(QJsonValue)> done) {
  QFileDialog* dlg = make_file_dialog(options, parent);
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  dlg->setFileMode(QFileDialog::AnyFile);
  QObject::connect(dlg, &QDialog::finished, dlg, [dlg, done = std::move(done)](int result) {
    if (result != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return done(QJsonValue::Null);
    done(dlg->selectedFiles().first());
  });
  dlg->open();
}

}  // namespace velmora::shell

#include "shell/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QTreeView>
#include <QTimer>
#include <QWindow>

namespace velmora::shell {

namespace {

// A dialog the operator opened, or one that answers what they did, goes
// above every window of the program, the overlays kept on top included: a
// full-size picture on air would otherwise cover the dialog (the window
// manager stacks a transient dialog in its parent's normal layer), and the
// editor would wait for an answer nobody can give.
void above_the_overlays(QWidget* dialog) { dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true); }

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

enum class FileDialogKind { kOpen, kOpenFolder, kSave };

// Where a dialog starts: the suggested path when it is a folder; else its
// nearest existing parent (a section folder not made yet starts in the room
// folder). The file-name box holds the rest only where it names the file
// meant: a save dialog's suggested name (its parent existing), or a file that
// exists for an open dialog; a folder not made yet is no file to open.
// Empty: the dialog's default.
struct StartPlace {
  QString folder, name;
};
StartPlace start_place(const std::string& suggested, FileDialogKind kind) {
  if (suggested.empty()) return {};
  const QFileInfo given(QString::fromStdString(suggested));
  if (given.isDir()) return {given.absoluteFilePath(), {}};
  QDir dir = given.absoluteDir();
  const bool names_the_file = kind == FileDialogKind::kSave ? dir.exists() : given.isFile();
  const QString name = names_the_file && !given.fileName().isEmpty() ? given.fileName() : QString();
  while (!dir.exists() && !dir.isRoot())
    if (!dir.cdUp()) break;
  return {dir.absolutePath(), name};
}

// The list's 类型 column: Qt's translations leave the file kinds of this Qt
// version ("Folder", "png File") in English.
class ChineseFileTypes final : public QFileIconProvider {
 public:
  QString type(const QFileInfo& info) const override {
    if (info.isRoot()) return QStringLiteral("驱动器");
    if (info.isDir()) return QStringLiteral("文件夹");
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("文件") : QStringLiteral("%1 文件").arg(suffix);
  }
};

// Gives the list's columns room for their values whole at the list's font:
// 体积, 类型 and 修改日期 as wide as their heads and the widest values this
// locale writes there, 名称 as Qt makes it, and the dialog as wide as the
// columns then need (within the screen). Qt sizes them for English samples
// and opens the dialog at its layout's size, which cut the size and the
// date. Done as the dialog is first shown: its layout has placed the list by
// then, and the window is not mapped yet.
class ColumnsWhole final : public QObject {
 public:
  explicit ColumnsWhole(QFileDialog* dlg) : QObject(dlg), dlg_(dlg) { dlg->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != dlg_ || event->type() != QEvent::Show) return false;
    dlg_->removeEventFilter(this);
    fit();
    deleteLater();
    return false;
  }

 private:
  void fit() {
    auto* list = dlg_->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!list) return;
    QHeaderView* head = list->header();
    const QFontMetrics fm(list->font());
    const QLocale locale = QLocale::system();
    const QDateTime late(QDate(2028, 12, 28), QTime(23, 58, 58));
    const QStringList samples[] = {
        {},
        {locale.formattedDataSize(1023LL * 1024 * 1024 * 1024 + 1013LL * 1024 * 1024 * 1024 / 1000),
         locale.formattedDataSize(1023 * 1024 + 1013)},
        {QStringLiteral("文件夹"), QStringLiteral("jpeg 文件"), QStringLiteral("webm 文件")},
        {locale.toString(late, QLocale::ShortFormat), locale.toString(late.addMonths(-2), QLocale::ShortFormat)},
    };
    // What a cell adds around its text: the item's margins and the focus frame.
    const int cell = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1) + 8;
    int needed = 0;
    for (int k = 0; k < head->count(); ++k) {
      int w = head->sectionSize(k);
      if (k > 0 && k < 4) {
        w = std::max(w, head->sectionSizeHint(k));
        for (const QString& text : samples[k]) w = std::max(w, fm.horizontalAdvance(text) + cell);
        head->resizeSection(k, w);
      }
      if (!head->isSectionHidden(k)) needed += w;
    }
    needed += list->verticalScrollBar()->sizeHint().width() + 2 * list->frameWidth();
    const int short_by = needed - list->width();
    if (short_by <= 0) return;
    int width = dlg_->width() + short_by;
    if (const QScreen* screen = dlg_->screen()) width = std::min(width, screen->availableGeometry().width());
    dlg_->resize(width, dlg_->height());
  }

  QFileDialog* dlg_;
};

// Qt's own dialog (no platform dialog on this desktop). Its title, labels and
// buttons are the program's words; the rest (column heads, side bar) comes
// from Qt's Chinese translations, which the application loads.
QFileDialog* make_file_dialog(const commands::FileDialogOptions& options, FileDialogKind kind, QWidget* parent) {
  QString title = QString::fromStdString(options.title);
  if (title.isEmpty())
    title = kind == FileDialogKind::kSave         ? QStringLiteral("保存文件")
            : kind == FileDialogKind::kOpenFolder ? QStringLiteral("选择文件夹")
                                                  : QStringLiteral("选择文件");
  const StartPlace start = start_place(options.default_path, kind);
  auto* dlg = new QFileDialog(parent, title, start.folder, name_filters(options));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  above_the_overlays(dlg);
  // Shared by every dialog, never deleted: a dialog does not own its provider.
  static ChineseFileTypes* const file_types = new ChineseFileTypes;
  dlg->setIconProvider(file_types);
  if (!start.name.isEmpty()) dlg->selectFile(start.name);
  new ColumnsWhole(dlg);
  return dlg;
}

// The dialog's words; after its accept and file modes, which make the
// buttons anew.
void set_chinese_labels(QFileDialog* dlg, FileDialogKind kind) {
  dlg->setLabelText(QFileDialog::LookIn, QStringLiteral("位置："));
  dlg->setLabelText(QFileDialog::FileName, kind == FileDialogKind::kOpenFolder ? QStringLiteral("文件夹：")
                                                                               : QStringLiteral("文件名："));
  dlg->setLabelText(QFileDialog::FileType, QStringLiteral("文件类型："));
  dlg->setLabelText(QFileDialog::Accept, kind == FileDialogKind::kSave         ? QStringLiteral("保存")
                                         : kind == FileDialogKind::kOpenFolder ? QStringLiteral("选择")
                                                                               : QStringLiteral("打开"));
  dlg->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
}

// Keeps a box that was shown without the focus above the program's ordinary
// windows that open while it is up (the settings window standing in for a
// missing tray opens seconds after the first-run hint and would cover it):
// the box becomes transient for such a window, which window managers stack
// below their transients, and is mapped again, since X11 reads
// WM_TRANSIENT_FOR as a window maps. Overlays (kept on top, shown without
// focus), menus, Qt's own windows and the tray icon are left alone. Lives as the box's child; main thread.
class KeepAboveNewWindows final : public QObject {
 public:
  explicit KeepAboveNewWindows(QMessageBox* box) : QObject(box), box_(box) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    // Only the program's own web windows: Qt's tray icon is an ordinary
    // window too, and a box made transient for it goes where the panel is.
    if (w == box_ || !w->isWindow() || w->windowType() != Qt::Window || !w->inherits("velmora::shell::WebWindow") ||
        w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) || w->testAttribute(Qt::WA_ShowWithoutActivating))
      return false;
    // After the window is mapped, so that the raise comes last.
    QTimer::singleShot(0, this, [this, window = QPointer<QWidget>(w)] {
      if (!window || !box_->isVisible()) return;
      QWindow* handle = box_->windowHandle();
      if (!handle || handle->transientParent() == window->windowHandle()) return;
      handle->setTransientParent(window->windowHandle());
      box_->hide();
      box_->show();
      box_->raise();
    });
    return false;
  }

 private:
  QMessageBox* box_;
};

// A box at least as wide as its title needs: the window manager cuts a title
// wider than the box, and the title says what happened.
void wide_enough_for_title(QMessageBox* box) {
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return;
  // The title bar's font is the window manager's; the box's font, with room
  // for the bar's buttons, is near enough.
  const int width = QFontMetrics(box->font()).horizontalAdvance(box->windowTitle()) + 160;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                grid->columnCount());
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
  wide_enough_for_title(box);
  if (spec.focus) {
    above_the_overlays(box);
    box->open();
    box->raise();
    return;
  }
  // Modeless (a message box is modal unless told otherwise): Qt activates a
  // modal window as it maps it, whatever the window manager would decide.
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  if (!parent) new KeepAboveNewWindows(box);
  box->show();
}

void show_open_dialog(const commands::FileDialogOptions& options, QWidget* parent,
                      std::function<void(QJsonValue)> done) {
  QFileDialog* dlg =
      make_file_dialog(options, options.directory ? FileDialogKind::kOpenFolder : FileDialogKind::kOpen, parent);
  const bool directory = options.directory;
  const bool multiple = options.multiple;
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  if (directory) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dlg->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  set_chinese_labels(dlg, directory ? FileDialogKind::kOpenFolder : FileDialogKind::kOpen);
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
  QFileDialog* dlg = make_file_dialog(options, FileDialogKind::kSave, parent);
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  dlg->setFileMode(QFileDialog::AnyFile);
  set_chinese_labels(dlg, FileDialogKind::kSave);
  QObject::connect(dlg, &QDialog::finished, dlg, [dlg, done = std::move(done)](int result) {
    if (result != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return done(QJsonValue::Null);
    done(dlg->selectedFiles().first());
  });
  dlg->open();
}

}  // namespace velmora::shell

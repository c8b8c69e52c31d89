/*
 * Moves a library to another root behind a modal progress window, and holds the questions asked
 * before and after. run() checks the room, then a worker thread does the move while a timer on the
 * interface thread polls its progress; progress_ and report_ pass between them under lock_, and
 * stop_ and ended_ are the signals each way. However the window ends, conclude() joins the thread
 * and finishes the move once. offerPending() takes up a move left in the journal and goes through
 * the same run().
 */
#include "app/library_move_dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "host/backup_activity.h"
#include "host/library.h"

namespace tavri::app {

namespace {

// Also bounds how long the window lingers after the move has ended, since poll() is what closes
// it.
constexpr int kPollMs = 100;

// Paths pass between Qt and the host as UTF-8 in both directions, so names outside ASCII come back
// unchanged.
QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }

QString data_folder(const QString& root) { return to_qstring(host::data_folder_of(to_std(root))); }

}  // namespace

// Only asks; the move itself is left to the caller. continuing changes the wording of the question
// and nothing else.
LibraryMoveDialog::Choice LibraryMoveDialog::ask(QWidget* parent, const QString& from_root, const QString& to_root,
                                                 bool continuing) {
  const host::LibrarySize size = host::measure_library(to_std(data_folder(from_root)));
  // The test is on all files counted, while the question names the media files, so the two numbers
  // need not agree.
  if (size.files == 0) return Choice::kNothingToMove;
  // Photos and videos only: thumbnails and file lists are made again.
  const QLocale locale;
  QMessageBox box(parent);
  box.setObjectName("move_library_offer");
  box.setIcon(QMessageBox::Question);
  box.setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  const QString files = locale.toString(static_cast<qlonglong>(size.media_files));
  const QString bytes = host::format_size(size.media_bytes);
  // Picks the plural form of the translation; the number shown is the locale's own text in files.
  const int n = static_cast<int>(size.media_files);
  box.setText(continuing ? tr("move_library_continue_question", nullptr, n).arg(files, bytes)
                         : tr("move_library_question", nullptr, n).arg(files, bytes));
  box.setInformativeText(tr("move_library_detail").arg(data_folder(from_root), data_folder(to_root)));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPushButton* move = box.addButton(tr("move_library_move"), QMessageBox::AcceptRole);
  QPushButton* keep = box.addButton(tr("move_library_keep"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(tr("move_library_cancel"), QMessageBox::RejectRole);
  move->setObjectName("move");
  keep->setObjectName("keep");
  cancel->setObjectName("cancel");
  move->setAccessibleDescription(tr("move_library_move_description"));
  keep->setAccessibleDescription(tr("move_library_keep_description"));
  cancel->setAccessibleDescription(tr("move_library_cancel_description"));
  box.setDefaultButton(move);
  // Named explicitly so that Escape means cancel, not keep. Whatever is neither move nor keep ends
  // as kCancel below.
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == move) return Choice::kMove;
  if (box.clickedButton() == keep) return Choice::kKeep;
  return Choice::kCancel;
}

// Writes from_root only when it returns true. The roots are compared as plain text, so "/a" and
// "/a/" count as different.
bool LibraryMoveDialog::pendingFrom(const QString& to_root, QString* from_root) {
  host::MoveJournal j;
  if (!host::read_move_journal(&j) || to_qstring(j.to_root) != to_root) return false;
  *from_root = to_qstring(j.from_root);
  return true;
}

// Builds the window and the move object; no file is touched until start().
LibraryMoveDialog::LibraryMoveDialog(host::Session& session, QWidget* parent, const QString& from_root,
                                     const QString& to_root)
    : QDialog(parent),
      move_(session, to_std(from_root), to_std(to_root)),
      text_(new QLabel(this)),
      file_(new QLabel(this)),
      bar_(new QProgressBar(this)),
      cancel_(new QPushButton(tr("move_library_stop"), this)),
      timer_(new QTimer(this)) {
  setObjectName("move_library_progress");
  setWindowTitle(tr("move_library_title"));
  setModal(true);
  setMinimumWidth(460);
  text_->setObjectName("move_text");
  text_->setWordWrap(true);
  text_->setText(tr("move_library_preparing"));
  file_->setObjectName("move_file");
  file_->setTextFormat(Qt::PlainText);
  file_->setStyleSheet("color:#5D5D5D;");
  bar_->setObjectName("move_bar");
  // Thousandths rather than percent, so that the bar still creeps forward in a large library.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setAccessibleName(tr("move_library_title"));
  bar_->setAccessibleDescription(tr("move_library_bar_description"));
  cancel_->setObjectName("move_stop");
  // Otherwise Enter in the dialog could press the stop button.
  cancel_->setAutoDefault(false);
  cancel_->setAccessibleDescription(tr("move_library_stop_description"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  layout->addWidget(file_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(cancel_);
  layout->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &LibraryMoveDialog::stop);
  timer_->setInterval(kPollMs);
  connect(timer_, &QTimer::timeout, this, &LibraryMoveDialog::poll);
}

// A std::thread destroyed while joinable ends the program, so it is joined here in any case. After
// conclude() there is nothing left to join.
LibraryMoveDialog::~LibraryMoveDialog() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Finds the dialog that run() keeps as a local variable, for quit() to interrupt. Null when no
// move is between the start and the end of run().
LibraryMoveDialog* LibraryMoveDialog::running() {
  // A dialog is a window of its own, with or without a parent.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<LibraryMoveDialog*>(w);
    if (dialog != nullptr && dialog->in_run_) return dialog;
  }
  return nullptr;
}

// The worker never touches a widget: it leaves its progress and report under lock_ for the
// interface thread to fetch.
void LibraryMoveDialog::start() {
  thread_ = std::thread([this] {
    // Waiting for the uploads in progress may take a moment: the window
    // says so meanwhile.
    move_.begin();
    host::MoveReport r = move_.run([this](const host::MoveProgress& p) {
      std::lock_guard<std::mutex> g(lock_);
      progress_ = p;
      // Returning false asks the move to stop, so a stop takes effect at the next progress call,
      // not at once.
      return !stop_.load();
    });
    {
      std::lock_guard<std::mutex> g(lock_);
      report_ = std::move(r);
    }
    // Set last, so that whoever sees it true finds the report already stored.
    ended_ = true;
  });
  timer_->start();
}

void LibraryMoveDialog::poll() {
  // A copy is taken so that the lock is not held while texts are formatted, which would keep the
  // worker waiting.
  host::MoveProgress p;
  {
    std::lock_guard<std::mutex> g(lock_);
    p = progress_;
  }
  // The total is zero until the first progress arrives, and the "preparing" text stays up that
  // long.
  if (p.files_total > 0) {
    const QLocale locale;
    text_->setText(tr("move_library_progress")
                       .arg(locale.toString(static_cast<qlonglong>(p.files_done)),
                            locale.toString(static_cast<qlonglong>(p.files_total)), host::format_size(p.bytes_done),
                            host::format_size(p.bytes_total)));
    // 3,000,000 of 12,000,000 bytes gives 250, a quarter of the bar. When the files are all empty
    // the byte total is zero and the file count is used instead, which also avoids dividing by
    // zero.
    bar_->setValue(p.bytes_total > 0 ? static_cast<int>(p.bytes_done * 1000 / p.bytes_total)
                                     : static_cast<int>(p.files_done * 1000 / p.files_total));
    file_->setText(to_qstring(p.current));
  }
  if (ended_) {
    timer_->stop();
    // Ends exec() in run(), which then concludes the move.
    accept();
  }
}

// Only raises the flag and returns; the window closes through poll() once the worker has ended.
void LibraryMoveDialog::stop() {
  stop_ = true;
  cancel_->setEnabled(false);
  text_->setText(tr("move_library_stopping"));
}

// Escape and the window's close button arrive here too, and during a move they count as a press of
// the stop button.
void LibraryMoveDialog::reject() {
  // The window stays until the move has stopped.
  if (!ended_) {
    stop();
    return;
  }
  QDialog::reject();
}

// For a quit of the program. The flag is set before conclude(), which reads it to tell this stop
// from the person's own. Blocks until the worker has ended.
void LibraryMoveDialog::interrupt() {
  interrupted_ = true;
  conclude();
}

void LibraryMoveDialog::conclude() {
  // After interrupt() the call in run() arrives here a second time, and move_.finish() must not
  // run twice.
  if (concluded_) return;
  concluded_ = true;
  // A worker still going is told to stop; for one that has ended stop_ keeps its value.
  stop_ = stop_.load() || !ended_.load();
  if (thread_.joinable()) thread_.join();
  timer_->stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    result_ = report_;
  }
  if (interrupted_ && result_.outcome == host::MoveReport::Outcome::kCancelled) {
    // Not the person's stop: the next start continues the move, from the old
    // root as after a move cut short.
    host::MoveJournal j;
    if (host::read_move_journal(&j)) {
      j.cancelled = false;
      host::write_move_journal(j);
    }
    // finish() gets a copy with the changed outcome, while result_ keeps kCancelled, which is what
    // run() reports to its caller.
    host::MoveReport kept = result_;
    kept.outcome = host::MoveReport::Outcome::kFailed;
    move_.finish(kept);
    return;
  }
  changed_ = move_.finish(result_);
}

// Blocks until the move has ended or been interrupted. Returns what finish() said about the
// change, and false when there was no room; report may be null.
bool LibraryMoveDialog::run(host::Session& session, QWidget* parent, const QString& from_root, const QString& to_root,
                            host::MoveReport* report) {
  // Too little room refuses before uploads are held or a byte moves.
  std::string no_room;
  if (host::check_room(to_std(from_root), to_std(to_root), &no_room) != 0) {
    QMessageBox box(QMessageBox::Warning, QCoreApplication::translate("MainWindow", "appname"),
                    tr("move_library_no_room").arg(to_qstring(no_room)), QMessageBox::Ok, parent);
    box.setObjectName("move_library_no_room");
    box.exec();
    if (report != nullptr) {
      *report = host::MoveReport();
      report->error = no_room;
    }
    return false;
  }
  LibraryMoveDialog dialog(session, parent, from_root, to_root);
  // Makes the dialog visible to running() for just the time in which interrupting it has a
  // meaning.
  dialog.in_run_ = true;
  dialog.start();
  // A quit ends the window's loop early (after interrupt()).
  dialog.exec();
  // Joins the worker before result_ is read below; after an interrupt this does nothing more.
  dialog.conclude();
  dialog.in_run_ = false;
  const host::MoveReport& r = dialog.result_;
  // After an interrupt the program is quitting, so no further box is put in its way.
  if (!dialog.interrupted_) {
    if (r.outcome == host::MoveReport::Outcome::kFailed) {
      QMessageBox::warning(parent, QCoreApplication::translate("MainWindow", "appname"),
                           tr("move_library_failed").arg(to_qstring(r.error)));
    } else if (!r.left.empty()) {
      QMessageBox box(QMessageBox::Information, QCoreApplication::translate("MainWindow", "appname"),
                      tr("move_library_left", nullptr, static_cast<int>(r.left.size()))
                          .arg(QLocale().toString(static_cast<qlonglong>(r.left.size())), data_folder(from_root)),
                      QMessageBox::Ok, parent);
      box.setObjectName("move_library_left");
      QStringList names;
      // The names go into the box's expandable details, one to a line, since there may be many.
      for (const std::string& name : r.left) names << to_qstring(name);
      box.setDetailedText(names.join('\n'));
      box.exec();
    }
  }
  if (report != nullptr) *report = r;
  return dialog.changed_;
}

// Returns at once with the open box, or null when the journal holds nothing to offer. The box
// deletes itself on closing, so a caller must not keep the pointer beyond that. session is
// captured by reference and has to outlive the answer.
QMessageBox* LibraryMoveDialog::offerPending(host::Session& session, QWidget* parent, std::function<void()> moved) {
  host::MoveJournal j;
  if (!host::move_to_offer(&j)) return nullptr;
  // Offered once: a later start leaves the journal to the settings panel.
  j.offered = true;
  // Written before the box is shown, so the offer counts as made even if the program ends without
  // an answer.
  host::write_move_journal(j);
  auto* box = new QMessageBox(parent);
  box->setObjectName("move_pending_offer");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(QCoreApplication::translate("MainWindow", "appname"));
  const QString why = j.failed ? tr("move_pending_failed").arg(to_qstring(j.error)) : tr("move_pending_stopped");
  box->setText(tr("move_pending_text").arg(data_folder(to_qstring(j.from_root)), data_folder(to_qstring(j.to_root))));
  box->setInformativeText(why);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPushButton* finish = box->addButton(tr("move_pending_finish"), QMessageBox::AcceptRole);
  QPushButton* back = box->addButton(tr("move_pending_back"), QMessageBox::DestructiveRole);
  QPushButton* leave = box->addButton(tr("move_pending_leave"), QMessageBox::RejectRole);
  finish->setObjectName("finish");
  back->setObjectName("back");
  leave->setObjectName("leave");
  box->setDefaultButton(finish);
  box->setEscapeButton(leave);
  const QString from = to_qstring(j.from_root);
  const QString to = to_qstring(j.to_root);
  // The queued call cannot be tied to the box, which may be deleted by then; it hangs on the
  // parent, or on the application without one.
  QObject* context = parent != nullptr ? static_cast<QObject*>(parent) : qApp;
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [&session, parent, context, finish, back, from, to, moved](QAbstractButton* b) {
                     // Leaving is the default, so only a click on one of the other two buttons
                     // moves files.
                     host::PendingChoice choice = host::PendingChoice::kLeave;
                     if (b == finish) choice = host::PendingChoice::kFinish;
                     if (b == back) choice = host::PendingChoice::kMoveBack;
                     // From the event loop, once the box has closed.
                     QTimer::singleShot(0, context, [&session, parent, choice, from, to, moved] {
                       if (choice == host::PendingChoice::kLeave) {
                         host::end_pending_move();
                         return;
                       }
                       const bool forth = choice == host::PendingChoice::kFinish;
                       // For a journal from A to B, finishing runs A to B and moving back runs B
                       // to A. moved is called only if the run reports a change and a callback was
                       // given.
                       if (run(session, parent, forth ? from : to, forth ? to : from, nullptr) && moved) moved();
                     });
                   });
  box->show();
  return box;
}

}  // namespace tavri::app

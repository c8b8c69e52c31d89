#pragma once
// Moving the library when the album root changes: the question ("Move the
// 2,340 files (18 GB) to the new folder?" with "Move" and "Keep them where
// they are") and the window that shows the move's progress (files and bytes)
// and can stop it. The move itself is host/library_move.h's; it runs on a
// thread of its own while this window is open, with uploads held.
// User-interface thread only.

#include <QDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "host/library_move.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tavri::app {

class LibraryMoveDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Choice { kMove, kKeep, kCancel, kNothingToMove };
  // Asks whether to move what the data folder of `from_root` holds to
  // `to_root` (`continuing`: what is left of a move begun before). A message
  // box named "move_library_offer" with the buttons "move", "keep" and
  // "cancel". kNothingToMove, without asking, when the folder holds no file.
  static Choice ask(QWidget* parent, const QString& from_root, const QString& to_root, bool continuing);
  // True when the journal names a move to `to_root` not finished yet; its
  // old root into *from_root.
  static bool pendingFrom(const QString& to_root, QString* from_root);

  // Moves the library `session` serves from `from_root` to `to_root`
  // (host::ServedLibraryMove) with this window open, modal over `parent`,
  // until the move has ended.
  // What went wrong is shown. True when `to_root` is now the album root (the
  // move was done or stopped by the person: what was not moved yet stays in
  // the old folder, which the Photos tab then shows).
  static bool run(host::Session& session, QWidget* parent, const QString& from_root, const QString& to_root,
                  host::MoveReport* report);

  // At start, with the window shown: a move that waits for the person
  // (host::move_to_offer: stopped or failed, not offered before) is offered
  // once, in a box that is not modal, named "move_pending_offer", with the
  // buttons "finish", "back" (move the moved files back to the old folder)
  // and "leave" (end the journal; both folders keep their files). The
  // journal is marked offered when the box opens. "finish" and "back" run
  // the move in this window (run) and then call `moved` (may be null) when
  // the album root changed. The box (deleted when closed), or null when
  // nothing is to be offered. `session` outlives the box.
  static QMessageBox* offerPending(host::Session& session, QWidget* parent, std::function<void()> moved);

  // The move window open now, or null.
  static LibraryMoveDialog* running();
  // For a quit during a move: stops it after the file in hand and waits for
  // that; the move is then continued at the next start, as one cut short.
  void interrupt();

 protected:
  void reject() override;  // Escape and the window's close button stop the move too

 private:
  LibraryMoveDialog(host::Session& session, QWidget* parent, const QString& from_root, const QString& to_root);
  ~LibraryMoveDialog() override;
  void start();
  void poll();
  void stop();
  // Once: waits for the move's thread and carries out host::ServedLibraryMove's finish.
  void conclude();

  host::ServedLibraryMove move_;
  std::thread thread_;
  std::mutex lock_;  // guards progress_ and report_
  host::MoveProgress progress_;
  host::MoveReport report_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  bool interrupted_ = false;
  bool in_run_ = false;  // inside run(): the one a quit interrupts
  bool concluded_ = false;
  bool changed_ = false;
  host::MoveReport result_;

  QLabel* text_;
  QLabel* file_;
  QProgressBar* bar_;
  QPushButton* cancel_;
  QTimer* timer_;
};

}  // namespace tavri::app

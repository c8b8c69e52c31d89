#pragma once
// The question a new phone's sign-in raises (host/phone_book.h): a phone
// whose fresh code named a user key that already has albums or another
// phone is refused until the person answers. While such a question is open
// the status bar shows it ("A new phone signs in as alice, who is already
// paired as Alice's phone: is it hers?") with Allow and Refuse; it asks
// without blocking the window, one question at a time, the oldest first.
// Allow binds the new code to that user key; Refuse ends the code. It reads
// the running server's phone list about once a second. User-interface thread
// only.

#include <QFrame>
#include <QString>

#include <cstdint>

class QLabel;
class QPushButton;
class QTimer;

namespace tavri::host {
class Session;
}

namespace tavri::app {

class PhoneQuestionBar : public QFrame {
  Q_OBJECT
 public:
  // The questions of `session`'s phone codes; `session` outlives the bar.
  explicit PhoneQuestionBar(host::Session& session, QWidget* parent = nullptr);

  // Reads the questions again and shows the oldest open one (hidden when
  // there is none).
  void refresh();
  // Answers the question shown: true when it was answered (the running
  // server takes the answer up at once); false when phones.json cannot be
  // changed or the question was answered elsewhere meanwhile.
  bool allow();
  bool refuse();

  // The phone the question shown is about; 0 when none is shown.
  uint64_t phone() const { return phone_; }
  QString question() const;
  QPushButton* allowButton() const { return allow_; }
  QPushButton* refuseButton() const { return refuse_; }

 signals:
  // A question not shown before, as its text: for a notification while the
  // window is hidden.
  void questionAsked(const QString& text);

 private:
  bool answer(bool allow);

  host::Session& session_;
  QLabel* text_ = nullptr;
  QPushButton* allow_ = nullptr;
  QPushButton* refuse_ = nullptr;
  QTimer* timer_ = nullptr;
  uint64_t phone_ = 0;
  QString user_;  // the user key the shown question is about
};

}  // namespace tavri::app

/*
 * Shows one open question about a phone and carries the answer to phones.json. refresh(), run by a
 * one-second timer that goes on while the bar is hidden, takes the first question of the session's
 * list and keeps its phone id and user key. answer() works on that id, and both tell a new
 * question from one already shown. After an answer refresh() moves on to the next question or
 * hides the bar.
 */
#include "app/phone_question_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <vector>

#include "host/phone_book.h"
#include "host/session.h"

namespace tavri::app {

PhoneQuestionBar::PhoneQuestionBar(host::Session& session, QWidget* parent) : QFrame(parent), session_(session) {
  setObjectName("phone_question");
  // The look of the window's other notices (the no-network banner).
  setStyleSheet(
      "#phone_question{background-color:#FFF4CE;border:1px solid #E5C76B;}"
      "#phone_question QLabel{color:#5D4200;}");
  text_ = new QLabel(this);
  text_->setObjectName("phone_question_text");
  text_->setWordWrap(true);
  // The text contains names from the phone list; as plain text, markup in them shows as typed.
  text_->setTextFormat(Qt::PlainText);
  allow_ = new QPushButton(tr("phone_question_allow"), this);
  allow_->setObjectName("phone_question_allow");
  allow_->setAccessibleDescription(tr("phone_question_allow_description"));
  refuse_ = new QPushButton(tr("phone_question_refuse"), this);
  refuse_->setObjectName("phone_question_refuse");
  refuse_->setAccessibleDescription(tr("phone_question_refuse_description"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 2, 6, 2);
  layout->addWidget(text_, 1);
  layout->addWidget(allow_);
  layout->addWidget(refuse_);
  connect(allow_, &QPushButton::clicked, this, [this] { allow(); });
  connect(refuse_, &QPushButton::clicked, this, [this] { refuse(); });
  hide();

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &PhoneQuestionBar::refresh);
  timer_->start();
  refresh();
}

QString PhoneQuestionBar::question() const { return phone_ != 0 ? text_->text() : QString(); }

void PhoneQuestionBar::refresh() {
  const std::vector<host::PhoneQuestion> questions = host::phone_questions(session_.phones().list());
  if (questions.empty()) {
    phone_ = 0;
    user_.clear();
    hide();
    return;
  }
  const host::PhoneQuestion& q = questions.front();
  const QString user = QString::fromStdString(q.user);
  // The same question comes back at each tick; only another phone or another user key counts as
  // new, so questionAsked goes out once for it.
  const bool is_new = q.id != phone_ || user != user_;
  phone_ = q.id;
  user_ = user;
  // With user "alice", a known_as of "alice" asks about the albums, while "Alice's phone" names
  // the phone already paired.
  const QString text = q.known_as == q.user ? tr("phone_question_albums").arg(user)
                                            : tr("phone_question_paired").arg(user, QString::fromStdString(q.known_as));
  text_->setText(text);
  text_->setToolTip(tr("phone_question_code_of").arg(QString::fromStdString(q.label)));
  allow_->setAccessibleName(tr("phone_question_allow_name").arg(QString::fromStdString(q.label)));
  refuse_->setAccessibleName(tr("phone_question_refuse_name").arg(QString::fromStdString(q.label)));
  show();
  if (is_new) emit questionAsked(text);
}

bool PhoneQuestionBar::allow() { return answer(true); }

bool PhoneQuestionBar::refuse() { return answer(false); }

bool PhoneQuestionBar::answer(bool allow) {
  if (phone_ == 0) return false;
  const std::string path = host::phones_path();
  const int n = allow ? host::allow_phone_id(path, phone_) : host::refuse_phone_id(path, phone_);
  // phone_ is kept, so the answer can be given again; the next tick puts the question back in
  // place of this message.
  if (n < 0) {
    text_->setText(tr("phones_change_failed"));
    return false;
  }
  // The running server takes the answer up now, not at its next look.
  if (session_.started()) session_.phones().reload();
  // Comes after the reload: with the earlier list the question just answered would be shown again.
  refresh();
  return n > 0;
}

}  // namespace tavri::app

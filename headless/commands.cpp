/*
 * Carries out the options of tavri-server, each as a function that takes an Invocation and answers
 * with a status. A setting returns -1 when the program may go on to the next option, while a
 * one-shot command returns the status the program ends with. They act on the session's
 * configuration, the phone list file, the pairing token and the catalogue, and leave the real work
 * to the host and store layers. The second copy command also runs the Qt event loop, whose exit
 * code becomes its status.
 */
#include "headless/commands.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/log.h"
#include "base/net.h"
#include "headless/catalogue_commands.h"
#include "headless/restore_all_command.h"
#include "headless/restore_command.h"
#include "headless/signal_pipe.h"
#include "headless/terminal_qr.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/library_move.h"
#include "host/phone_book.h"
#include "host/second_copy.h"
#include "host/session.h"
#include "store/album_layout.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"

using namespace tavri;

// Prints nothing when no payload can be built. The payload follows the QR code as plain text, for
// a terminal that cannot show the code well.
void print_pairing_payload(const std::string& addr, const std::string& token) {
  const std::string payload = host::pairing_payload(addr, token);
  if (payload.empty()) return;
  // Colour codes only for a terminal: a file or a pipe gets plain lines.
  std::string qr = terminal_qr(payload, 4, ::isatty(STDOUT_FILENO) == 1);
  base::log::out("Scan this code with the Tavri app (phone on the same network):\n\n%s\n%s\n\n", qr.c_str(),
                 payload.c_str());
}

namespace {

// This computer's IPv4 address as text; empty (after a line on standard
// error) when it has none.
std::string network_address() {
  char ip[16] = {};
  const uint32_t addr = base::net::local_ipv4();
  if (addr == 0 || base::net::format_ipv4(addr, ip, sizeof ip) != 0) {
    base::log::warning("tavri-server: this computer has no network address");
    return std::string();
  }
  return ip;
}

// Takes seconds since the epoch, not milliseconds. Zero and negative values mean that the event
// has not happened; a time that cannot be converted or formatted gives "?".
std::string format_time(int64_t seconds) {
  if (seconds <= 0) return "never";
  char text[32] = "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return "?";
  return text;
}

// Logs the second copy's state whenever its text changes.
void log_second_copy(const host::SecondCopy& copy, QString* last) {
  const QString text = host::copy_status_text(copy.status());
  // The status signal may come again with an unchanged text, which is dropped here. `last` belongs
  // to the caller and starts empty, so an empty first text is not logged either.
  if (text == *last) return;
  *last = text;
  base::log::info("%s", qUtf8Printable(text));
}

}  // namespace

int set_root(const Invocation& in) {
  // The root must not depend on the folder the program was started in: from /srv, the value
  // ../photos/ becomes /photos.
  const QString dir = QDir::cleanPath(QFileInfo(in.value).absoluteFilePath());
  std::string why;
  // Taken before change_root, because root_chosen below needs the root that was in use until now.
  const std::string old_root = in.session->root();
  if (in.session->change_root(dir.toUtf8().toStdString(), &why) != 0) {
    base::log::warning("tavri-server: cannot use the album root %s: %s", qPrintable(dir), why.c_str());
    return 1;
  }
  // A move left waiting for another folder is not wanted any more.
  host::root_chosen(old_root, dir.toUtf8().toStdString());
  return -1;
}

int settle_move(const Invocation& in) {
  const QString& v = in.value;
  host::PendingChoice choice;
  // The value is judged before the journal is read, so a mistyped choice is an error even when no
  // move is waiting.
  if (v == "finish") {
    choice = host::PendingChoice::kFinish;
  } else if (v == "back") {
    choice = host::PendingChoice::kMoveBack;
  } else if (v == "leave") {
    choice = host::PendingChoice::kLeave;
  } else {
    base::log::warning("tavri-server: --pending-move takes finish, back or leave, not '%s'", qPrintable(v));
    return 1;
  }
  host::MoveJournal j;
  // Having nothing to settle is no error: the program goes on as if the option had not been given.
  if (!host::read_move_journal(&j)) {
    base::log::info("No library move is waiting");
    return -1;
  }
  const host::MoveReport r = host::settle_pending_move(*in.session, choice, nullptr);
  // Just kFailed stops the program; any other outcome lets it go on to the next option.
  if (r.outcome == host::MoveReport::Outcome::kFailed) {
    base::log::warning("tavri-server: the library move failed: %s", r.error.c_str());
    return 1;
  }
  return -1;
}

int set_check_every(const Invocation& in) {
  const QString& v = in.value;
  bool is_number = false;
  const int days = v == "off" ? 0 : v.toInt(&is_number);
  // A typed 0 is a number but fails days < 1, so turning the check off takes the word "off", which
  // alone reaches the configuration as 0. The upper limit is left to set_check_every_days: when it
  // refuses the value, the same message is printed. Text that fails the first test does not touch
  // the configuration.
  if ((v != "off" && (!is_number || days < 1)) || in.session->config().set_check_every_days(days) != 0) {
    base::log::warning("tavri-server: --check-every takes a number of days (1 to 3650) or off, not '%s'",
                       qPrintable(v));
    return 1;
  }
  if (days == 0) {
    base::log::info("Scheduled check: off");
  } else {
    base::log::info("Scheduled check: each stored file every %d days", days);
  }
  return -1;
}

int set_second_copy(const Invocation& in) {
  host::Config& config = in.session->config();
  // in.arguments: the values of --copy-to and --copy-bwlimit, empty when not
  // given (the configured one stays).
  const QString dest =
      !in.arguments.value(0).isNull() ? in.arguments.value(0) : QString::fromStdString(config.copy_to());
  // The test is for null, not for empty: main passes a null QString for an option that was not
  // given, and value() gives one for an index past the end. With --copy-bwlimit 4M alone, `dest`
  // comes from the configuration and `limit` is 4M.
  const QString limit =
      !in.arguments.value(1).isNull() ? in.arguments.value(1) : QString::fromStdString(config.copy_bwlimit());
  QString why;
  if (host::SecondCopy::configure(config, dest, limit, &why) != 0) {
    base::log::warning("tavri-server: cannot keep the second copy at %s: %s", qPrintable(dest), qPrintable(why));
    return 1;
  }
  // Reports what the configuration holds after configure and not the text typed, so a value that
  // turned the copy off is shown as off.
  if (config.copy_to().empty()) {
    base::log::info("Second copy: off");
  } else {
    base::log::info("Second copy: to %s%s%s", config.copy_to().c_str(),
                    config.copy_bwlimit().empty() ? "" : ", at most ", config.copy_bwlimit().c_str());
  }
  return -1;
}

int reset_pairing(const Invocation& in) {
  std::string old;
  // Has to come before replace_token, which puts a new token in place of this one. An empty `old`
  // means there is no earlier code to remember.
  host::read_token(host::app_data_path("token.txt"), old);
  if (host::replace_token().empty()) {
    in.session->show_message(QCoreApplication::translate("QWidget", "cant_gen_token").toStdString());
    return 0;
  }
  // A phone still presenting the replaced code is a known phone, not a guesser.
  if (!old.empty()) host::remember_old_shared(host::phones_path(), old);
  base::log::info("A new pairing token was drawn: every phone must scan the new code.");
  return -1;
}

int check_now(const Invocation& in) {
  const host::LibraryLookup library = in.session->library_for_command();
  // Status 2 matches what run_check returns for a check that could not run.
  if (library.state == host::LibraryLookup::State::kMissing) {
    base::log::warning("%s", host::missing_library_text(in.session->root()).c_str());
    return 2;
  }
  return run_check(in.session->media(), in.session->root(), in.session->data_folder(), library.catalogue);
}

// The history stays readable while the library's disk is away: it lives
// in the catalogue, beside the configuration.
int show_history(const Invocation& in) {
  const host::LibraryLookup library = in.session->library_for_command();
  // The lookup's state is not tested here, unlike in check_now. When it names no catalogue, the
  // older path is used instead, and print_history reports no backups if there is no file at that
  // path either.
  const std::string catalogue =
      library.catalogue.empty() ? host::older_catalogue_path(in.session->root()) : library.catalogue;
  return print_history(catalogue, in.session->data_folder(), 10);
}

int restore(const Invocation& in) { return run_restore(*in.session, in.value); }

int restore_all(const Invocation& in) { return run_restore_all(*in.session); }

int copy_now(const Invocation& in) {
  host::SecondCopy& copy = in.session->second_copy();
  if (!copy.configured()) {
    base::log::warning("tavri-server: no second copy is set (tavri-server --copy-to DEST)");
    return 2;
  }
  // Has to succeed before stop_notifier is made below, since that watches the pipe's descriptor.
  if (install_signal_pipe() != 0) {
    base::log::warning("tavri-server: signal set-up: %s", std::strerror(errno));
    return 1;
  }
  // The catalogue drives the copy: the library's, opened here as the
  // server opens it (nothing is served meanwhile).
  const host::LibraryLookup library = in.session->library_for_command();
  if (library.state == host::LibraryLookup::State::kMissing) {
    base::log::warning("%s", host::missing_library_text(in.session->root()).c_str());
    return 2;
  }
  std::string why;
  // Stays null without opening anything when the lookup has no catalogue path; that case ends in
  // the same message, with an empty reason.
  std::shared_ptr<store::Catalogue> cat =
      library.catalogue.empty() ? nullptr : store::Catalogue::open(library.catalogue, in.session->data_folder(), &why);
  if (!cat) {
    base::log::warning("tavri-server: cannot open the catalogue %s: %s", library.catalogue.c_str(), why.c_str());
    return 1;
  }
  host::CopyLibrary copy_library;
  // The lambda holds its own shared reference, so the catalogue stays open for as long as the
  // second copy keeps this callback, even after this function has returned.
  copy_library.catalogue = [cat] { return cat; };
  copy_library.media = &in.session->media();
  copy_library.problem = [](const store::Problem& p) {
    const std::string where = (p.kept_folder.empty() ? std::string() : p.kept_folder + "/") + p.key.owner + "/" +
                              p.key.access + "/" + p.key.album + "/" + p.key.name;
    base::log::warning("%s: %s", p.kind == store::Problem::Kind::kDamaged ? "damaged" : "removed",
                       base::log::Peer(where.c_str()).c_str());
  };
  copy.set_library(std::move(copy_library));
  copy.set_stall_ms(in.session->knobs().copy_stall_ms);
  copy.take_up_state();
  // In the foreground: one copy and its check, no retry; SIGINT / SIGTERM
  // end rclone cleanly and count as a failed copy.
  copy.set_retries(false);
  QCoreApplication* app = QCoreApplication::instance();
  QString last;
  QObject::connect(&copy, &host::SecondCopy::statusChanged, app, [&] { log_second_copy(copy, &last); });
  // Ends the event loop below, and so decides the exit status: 0 for a finished run, 1 for a
  // failed one.
  QObject::connect(&copy, &host::SecondCopy::runFinished, app, [](bool done) { QCoreApplication::exit(done ? 0 : 1); });
  QSocketNotifier stop_notifier(signal_pipe_fd(), QSocketNotifier::Read);
  QObject::connect(&stop_notifier, &QSocketNotifier::activated, app, [&](int) {
    // The handler does not read the pipe, so its descriptor stays readable. Left enabled, the
    // notifier would fire again each time the loop came round.
    stop_notifier.setEnabled(false);
    copy.stop(5000);
    QCoreApplication::exit(1);
  });
  // Started from inside the loop on purpose. Called directly, a run that ended at once would emit
  // runFinished before exec, where QCoreApplication::exit has no effect, and the loop would then
  // wait for an end that had already passed.
  QTimer::singleShot(0, &copy, &host::SecondCopy::requestRun);
  const int rc = QCoreApplication::exec();
  // The loop can also end through runFinished, whose handler does not stop the copy, so it is
  // stopped here before returning.
  copy.stop(5000);
  return rc;
}

int set_shared_code(const Invocation& in) {
  const QString& v = in.value;
  // Just the two lower-case words pass ("On" is refused), which lets the code below treat anything
  // other than "on" as off.
  if (v != "on" && v != "off") {
    base::log::warning("tavri-server: --shared-code takes on or off, not '%s'", qPrintable(v));
    return 1;
  }
  if (host::set_shared_code(host::phones_path(), v == "on") != 0) {
    base::log::warning("tavri-server: cannot change %s", host::phones_path().c_str());
    return 1;
  }
  base::log::info("The shared pairing code is %s.", v == "on" ? "on" : "off");
  return 0;
}

int forget_phone(const Invocation& in) {
  const std::string who = in.value.toStdString();
  // A negative result means the file could not be changed, 0 that nothing matched, and a positive
  // one is the number of phones ended. It can exceed 1 because `who` may be a user key shared by
  // several phones.
  const int n = host::forget_phone(host::phones_path(), who);
  if (n < 0) {
    base::log::warning("tavri-server: cannot change %s", host::phones_path().c_str());
    return 1;
  }
  if (n == 0) {
    base::log::warning("tavri-server: no phone is labelled %s or belongs to the user %s", who.c_str(), who.c_str());
    return 1;
  }
  base::log::info("Forgot %d phone%s: %s must scan a new code to connect again.", n, n == 1 ? "" : "s", who.c_str());
  return 0;
}

namespace {

// --allow-phone and --refuse-phone: answers the question of the phones
// labelled in.value.
int answer_phone(const Invocation& in, bool allow) {
  const std::string which = in.value.toStdString();
  const std::string path = host::phones_path();
  host::PhoneList before;
  // Loaded before the answer is stored: the messages below need the question as it stood, with the
  // user key it asked for.
  host::load_phones(path, &before);
  const int n = allow ? host::allow_phone(path, which) : host::refuse_phone(path, which);
  if (n < 0) {
    base::log::warning("tavri-server: cannot change %s", path.c_str());
    return 1;
  }
  if (n == 0) {
    base::log::warning("tavri-server: no phone labelled %s waits for an answer", which.c_str());
    return 1;
  }
  // Reached once the answer is stored, so this loop just reports it; a question under another
  // label is passed over.
  for (const host::PhoneQuestion& q : host::phone_questions(before)) {
    if (q.label != which) continue;
    if (allow) {
      base::log::info("Allowed: %s signs in as %s from now on.", q.label.c_str(), q.user.c_str());
    } else {
      base::log::info("Refused: the code of %s is ended; the albums of %s stay as they are.", q.label.c_str(),
                      q.user.c_str());
    }
  }
  return 0;
}

}  // namespace

int allow_phone(const Invocation& in) { return answer_phone(in, true); }

int refuse_phone(const Invocation& in) { return answer_phone(in, false); }

// One block per phone, then what the shared code does. Codes are secrets
// and are not shown.
int list_phones(const Invocation&) {
  host::PhoneList list;
  if (host::load_phones(host::phones_path(), &list) != 0) {
    base::log::warning("tavri-server: %s is damaged", host::phones_path().c_str());
    return 1;
  }
  if (list.phones.empty()) base::log::out("No phone has its own pairing code yet (tavri-server --add-phone LABEL).\n");
  for (const host::Phone& p : list.phones) {
    // The temporaries behind c_str() and qUtf8Printable live until this statement ends, so their
    // pointers hold for the call. Kept in a variable for later use, such a pointer would dangle.
    base::log::out(
        "%s\n  user:      %s\n  paired on: %s\n  last seen: %s%s%s\n  received:  %lld files, %lld bytes (%s)\n  code:  "
        "    %s\n",
        p.label.c_str(), p.user.empty() ? "(not signed in yet)" : p.user.c_str(), format_time(p.paired_on).c_str(),
        format_time(p.last_seen).c_str(), p.last_address.empty() ? "" : " from ", p.last_address.c_str(),
        static_cast<long long>(p.files), static_cast<long long>(p.bytes), qUtf8Printable(host::format_size(p.bytes)),
        p.forgotten ? "ended (forgotten)" : "its own");
  }
  for (const host::PhoneQuestion& q : host::phone_questions(list)) {
    base::log::out("Question: %s\n  tavri-server --allow-phone %s  or  --refuse-phone %s\n",
                   host::question_text(q).c_str(), q.label.c_str(), q.label.c_str());
  }
  base::log::out("Shared pairing code: %s\n", list.shared_code ? "on (phones using it can read every private album)"
                                                               : "off (only phones with their own code can connect)");
  return 0;
}

int add_phone(const Invocation& in) {
  // The address and the shared token are obtained first, so no phone is added whose code could not
  // be printed afterwards.
  const std::string ip = network_address();
  if (ip.empty()) return 1;
  const std::string addr = ip + ":" + std::to_string(in.port);
  const std::string shared = host::load_or_create_token();
  if (shared.empty()) {
    base::log::warning("%s", host::cant_gen_token_text().c_str());
    return 0;
  }
  const std::string user = in.user.toStdString();
  // An empty user key is allowed and leaves the phone unbound. The length counts UTF-8 bytes, and
  // >= keeps one byte of the ReadScope field for the terminating zero: if the field had 64 bytes,
  // a key of 63 would pass and one of 64 would not.
  if (!user.empty() && (!store::is_valid_name(user.c_str()) || user.size() >= sizeof(proto::ReadScope::user))) {
    base::log::warning("tavri-server: '%s' cannot be a user key", base::log::Peer(user.c_str()).c_str());
    return 1;
  }
  host::Phone phone;
  // Without a label argument an empty string is passed. The messages below therefore take the
  // label from `phone`, which add_phone fills in, and not from the command line.
  if (host::add_phone(host::phones_path(), in.arguments.isEmpty() ? std::string() : in.arguments.first().toStdString(),
                      shared, &phone, user) != 0) {
    base::log::warning("tavri-server: cannot add a phone to %s", host::phones_path().c_str());
    return 1;
  }
  if (user.empty()) {
    base::log::info("Added %s: its code opens its own user's albums and every public album.", phone.label.c_str());
  } else {
    base::log::info("Added %s for the user %s: its code opens that user's albums and every public album.",
                    phone.label.c_str(), user.c_str());
  }
  print_pairing_payload(addr, phone.code);
  return 0;
}

int print_pairing(const Invocation& in) {
  const std::string ip = network_address();
  if (ip.empty()) return 1;
  const std::string token = host::load_or_create_token();
  if (token.empty()) {
    base::log::warning("%s", host::cant_gen_token_text().c_str());
    return 0;
  }
  // Prints the shared token, where add_phone prints the code of a single phone.
  print_pairing_payload(ip + ":" + std::to_string(in.port), token);
  return 0;
}

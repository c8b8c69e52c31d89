// tavri-server: the phone server without a window. Same configuration, token
// and data folder as the desktop program.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "headless/catalogue_commands.h"
#include "headless/restore_command.h"
#include "headless/terminal_qr.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/phone_book.h"
#include "host/second_copy.h"
#include "host/server.h"
#include "host/server_proxy.h"
#include "host/services.h"
#include "host/store_check.h"
#include "media/thumbnail.h"
#include "protocol/conn_limits.h"
#include "protocol/durable_queue.h"
#include "protocol/upload_result.h"

using namespace tavri;

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char c = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

int install_signal_pipe() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  return 0;
}

// Logs the second copy's state whenever its text changes: the progress of a
// copy (rclone's stats, every two seconds), the check, and each result.
void log_second_copy(const host::SecondCopy& copy, QString* last) {
  const QString text = host::copy_status_text(copy.status());
  if (text == *last) return;
  *last = text;
  qInfo("%s", qUtf8Printable(text));
}

// A name a phone sent, escaped for a log line (base::log::Peer).
base::log::Peer Peer(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return base::log::Peer(utf8.constData(), utf8.size());
}

// "damaged: owner/access/album/name: damaged since <date>, the phone may
// still have it", as --check prints it; "removed: …: removed outside the program".
std::string problem_line(const host::FileProblem& p) {
  const std::string where = std::string(Peer(p.owner).c_str()) + "/" + Peer(p.access).c_str() + "/" +
                            Peer(p.album).c_str() + "/" + Peer(p.name).c_str();
  const std::string when = QDateTime::fromMSecsSinceEpoch(p.since_ms).toString("yyyy-MM-dd HH:mm").toStdString();
  if (p.kind == host::FileProblem::kDamaged) {
    return "damaged: " + where + ": damaged since " + when + ", the phone may still have it";
  }
  return "removed: " + where + ": removed outside the program (found missing " + when + ")";
}

void print_pairing(const std::string& addr, const std::string& token) {
  const std::string payload = host::pairing_payload(addr, token);
  if (payload.empty()) return;
  std::string qr = terminal_qr(payload.c_str());
  std::printf("Scan this code with the Tavri app (phone on the same network):\n\n%s\n%s\n\n", qr.c_str(),
              payload.c_str());
  std::fflush(stdout);
}

// The pairing address "IP:PORT" of this computer; empty (after a line on
// standard error) when it has no network address.
std::string pairing_address(int port) {
  char ip[16] = {};
  uint32_t addr = base::net::local_ipv4();
  if (addr == 0 || base::net::format_ipv4(addr, ip, sizeof ip) != 0) {
    std::fprintf(stderr, "tavri-server: this computer has no network address\n");
    return std::string();
  }
  return std::string(ip) + ":" + std::to_string(port);
}

std::string format_time(int64_t seconds) {
  if (seconds <= 0) return "never";
  char text[32] = "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return "?";
  return text;
}

// The phone list of --phones: one block per phone, then what the shared code
// does. Codes are secrets and are not shown.
void print_phones(const host::PhoneList& list) {
  if (list.phones.empty()) std::printf("No phone has its own pairing code yet (tavri-server --add-phone LABEL).\n");
  for (const host::Phone& p : list.phones) {
    std::printf(
        "%s\n  user:      %s\n  paired on: %s\n  last seen: %s%s%s\n  received:  %lld files, %lld bytes (%s)\n  code:  "
        "    %s\n",
        p.label.c_str(), p.user.empty() ? "(not signed in yet)" : p.user.c_str(), format_time(p.paired_on).c_str(),
        format_time(p.last_seen).c_str(), p.last_address.empty() ? "" : " from ", p.last_address.c_str(),
        static_cast<long long>(p.files), static_cast<long long>(p.bytes), qUtf8Printable(host::format_size(p.bytes)),
        p.forgotten ? "ended (forgotten)" : "its own");
  }
  std::printf("Shared pairing code: %s\n", list.shared_code ? "on (phones using it can read every private album)"
                                                            : "off (only phones with their own code can connect)");
}

}  // namespace

int main(int argc, char** argv) {
  media::init();

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavri-assistant");
  QCoreApplication::setApplicationVersion(TAVRI_VERSION);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Tavri Assistant server without a window: receives photos and videos from paired phones\n"
      "on the local network and stores them under the album root.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption port_opt("port", "Listen on TCP port <N> (default 21575).", "N", "21575");
  QCommandLineOption root_opt("root", "Store albums under <DIR> (saved to cfg.txt, as the settings panel does).",
                              "DIR");
  QCommandLineOption pairing_opt("pairing", "Print the pairing code and its QR code, then exit.");
  QCommandLineOption reset_opt("reset-pairing",
                               "Draw a new pairing token: every phone must scan the new code "
                               "(restart a running server or desktop program to use it).");
  QCommandLineOption copy_to_opt("copy-to",
                                 "Keep a second copy of every album's raw files at <DEST>: a folder or REMOTE:PATH "
                                 "of your rclone configuration (saved to cfg.txt; \"none\" stops it).",
                                 "DEST");
  QCommandLineOption copy_bwlimit_opt("copy-bwlimit",
                                      "Limit the second copy's bandwidth (rclone --bwlimit, e.g. 4M; "
                                      "\"none\" removes the limit).",
                                      "LIMIT");
  QCommandLineOption copy_now_opt("copy-now",
                                  "Copy and check the second copy now, then exit: 0 up to date and verified, "
                                  "1 copy or check failed, 2 not configured.");
  QCommandLineOption restore_opt("restore",
                                 "Fetch the stored file <USER/ACCESS/ALBUM/NAME> back from the second copy when it "
                                 "is damaged or gone, then exit: 0 restored (or whole already), 1 the fetch failed "
                                 "or the copy's MD5 is not the catalogue's digest (nothing replaced), 2 no second "
                                 "copy is set or no such file is known.",
                                 "USER/ACCESS/ALBUM/NAME");
  QCommandLineOption check_opt("check",
                               "Read every stored file of the album root once and compare it with its digest; "
                               "print each damaged or removed file, then exit: 0 all whole, 1 damaged or "
                               "removed, 2 the check could not run. Stored files are never changed.");
  QCommandLineOption check_every_opt("check-every",
                                     "Read each stored file again every <DAYS> days in the background (at idle "
                                     "priority, pausing while phones transfer files) and log each damaged or removed "
                                     "file; default 30, \"off\" stops it (saved to cfg.txt).",
                                     "DAYS");
  QCommandLineOption history_opt("history", "Print the last backups of every user, then exit.");
  QCommandLineOption add_phone_opt("add-phone",
                                   "Draw a pairing code of its own for one new phone, labelled with the first "
                                   "argument, print it as --pairing does, then exit. A running server takes it "
                                   "up within a second.");
  QCommandLineOption phones_opt("phones", "List the phones with their own pairing code, then exit.");
  QCommandLineOption forget_opt("forget-phone",
                                "End the pairing code of the phone labelled <WHO>, or of the phones of the user "
                                "key <WHO>, then exit. A running server closes their connections at once; their "
                                "albums stay.",
                                "WHO");
  QCommandLineOption shared_opt("shared-code",
                                "Turn the shared pairing code (token.txt, which opens every album) on or off, "
                                "then exit. Default: on.",
                                "on|off");
  parser.addOption(port_opt);
  parser.addOption(check_opt);
  parser.addOption(check_every_opt);
  parser.addOption(history_opt);
  parser.addOption(root_opt);
  parser.addOption(pairing_opt);
  parser.addOption(reset_opt);
  parser.addOption(copy_to_opt);
  parser.addOption(copy_bwlimit_opt);
  parser.addOption(copy_now_opt);
  parser.addOption(restore_opt);
  parser.addOption(add_phone_opt);
  parser.addOption(phones_opt);
  parser.addOption(forget_opt);
  parser.addOption(shared_opt);
  parser.addPositionalArgument("LABEL", "With --add-phone: the new phone's label.", "[LABEL]");
  parser.process(app);

  bool ok = false;
  int port = parser.value(port_opt).toInt(&ok);
  if (!ok || port < 1 || port > 65535) {
    std::fprintf(stderr, "tavri-server: invalid port '%s' (1 to 65535)\n", qPrintable(parser.value(port_opt)));
    return 1;
  }

  // Tests only: TAVRI_TEST_LIMITS="header_ms=2000,body_ms=3000,..." shortens
  // the connection limits (protocol/conn_limits.h) so that the tests of time
  // limits, caps and sign-in delays finish in seconds. Not for production use.
  proto::Limits limits;
  if (const char* text = std::getenv("TAVRI_TEST_LIMITS")) {
    if (proto::parse_limits(text, proto::Limits(), &limits) != 0) {
      std::fprintf(stderr, "tavri-server: invalid TAVRI_TEST_LIMITS '%s'\n", text);
      return 1;
    }
  }

  // Tests only: TAVRI_TEST_BENEATH=walk opens every path below the data
  // folder by the component-by-component walk that kernels without openat2
  // take (base/fs.h), so that the end-to-end tests cover that way too.
  if (const char* way = std::getenv("TAVRI_TEST_BENEATH")) {
    if (std::string(way) == "walk") base::fs::set_beneath_walk(true);
  }

  // Benchmark only: TAVRI_BENCH_FLUSH_ON_CONNECTION=1 makes every upload
  // durable on its connection's thread, the way without the durability
  // queue, so that bench/run.sh can show both in one run. Not for production
  // use.
  const char* inline_flush = std::getenv("TAVRI_BENCH_FLUSH_ON_CONNECTION");
  const bool flush_on_connection = inline_flush != nullptr && std::string(inline_flush) == "1";

  base::fs::make_folders(host::app_data_folder().c_str());
  host::Server* server = host::Server::instance();
  server->context().set_limits(limits);
  if (flush_on_connection) {
    proto::DurableQueueOptions queue = server->context().queue().options();
    queue.flush_on_connection = true;
    server->context().queue().set_options(queue);
  }
  server->set_message_hook([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });

  if (parser.isSet(root_opt)) {
    const QString dir = QDir::cleanPath(QFileInfo(parser.value(root_opt)).absoluteFilePath());
    std::string why;
    if (server->change_root(dir.toUtf8().toStdString(), &why) != 0) {
      std::fprintf(stderr, "tavri-server: cannot use the album root %s: %s\n", qPrintable(dir), why.c_str());
      return 1;
    }
  }

  if (parser.isSet(check_every_opt)) {
    const QString v = parser.value(check_every_opt);
    bool is_number = false;
    const int days = v == "off" ? 0 : v.toInt(&is_number);
    if ((v != "off" && (!is_number || days < 1)) || server->config().set_check_every_days(days) != 0) {
      std::fprintf(stderr, "tavri-server: --check-every takes a number of days (1 to 3650) or off, not '%s'\n",
                   qPrintable(v));
      return 1;
    }
    if (days == 0) {
      std::fprintf(stderr, "Scheduled check: off\n");
    } else {
      std::fprintf(stderr, "Scheduled check: each stored file every %d days\n", days);
    }
  }

  if (parser.isSet(check_opt)) return run_check(server->root(), server->data_folder());
  if (parser.isSet(history_opt)) return print_history(server->root(), server->data_folder(), 10);

  if (parser.isSet(copy_to_opt) || parser.isSet(copy_bwlimit_opt)) {
    host::Config& config = server->config();
    const QString dest =
        parser.isSet(copy_to_opt) ? parser.value(copy_to_opt) : QString::fromStdString(config.copy_to());
    const QString limit =
        parser.isSet(copy_bwlimit_opt) ? parser.value(copy_bwlimit_opt) : QString::fromStdString(config.copy_bwlimit());
    QString why;
    if (host::SecondCopy::configure(config, dest, limit, &why) != 0) {
      std::fprintf(stderr, "tavri-server: cannot keep the second copy at %s: %s\n", qPrintable(dest), qPrintable(why));
      return 1;
    }
    if (config.copy_to().empty()) {
      std::fprintf(stderr, "Second copy: off\n");
    } else {
      std::fprintf(stderr, "Second copy: to %s%s%s\n", config.copy_to().c_str(),
                   config.copy_bwlimit().empty() ? "" : ", at most ", config.copy_bwlimit().c_str());
    }
  }

  if (parser.isSet(restore_opt)) {
    return run_restore(server->config(), server->root(), server->data_folder(), parser.value(restore_opt));
  }

  if (parser.isSet(copy_now_opt)) {
    host::SecondCopy copy(server->config());
    if (!copy.configured()) {
      std::fprintf(stderr, "tavri-server: no second copy is set (tavri-server --copy-to DEST)\n");
      return 2;
    }
    if (install_signal_pipe() != 0) {
      std::perror("tavri-server: signal set-up");
      return 1;
    }
    // In the foreground: one copy and its check, no retry; SIGINT / SIGTERM
    // end rclone cleanly and count as a failed copy.
    copy.setRetries(false);
    QString last;
    QObject::connect(&copy, &host::SecondCopy::statusChanged, &app, [&] { log_second_copy(copy, &last); });
    QObject::connect(&copy, &host::SecondCopy::runFinished, &app, [&](bool done) { app.exit(done ? 0 : 1); });
    QSocketNotifier stop_notifier(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [&](int) {
      stop_notifier.setEnabled(false);
      copy.stop(5000);
      app.exit(1);
    });
    QTimer::singleShot(0, &copy, &host::SecondCopy::requestRun);
    const int rc = app.exec();
    copy.stop(5000);
    return rc;
  }

  if (parser.isSet(reset_opt)) {
    std::string old;
    host::read_token(host::app_data_path("token.txt"), old);
    if (host::replace_token().empty()) {
      server->show_message(QCoreApplication::translate("QWidget", "cant_gen_token").toStdString());
      return 0;
    }
    // A phone still presenting the replaced code is a known phone, not a guesser.
    if (!old.empty()) host::remember_old_shared(host::phones_path(), old);
    std::fprintf(stderr, "A new pairing token was drawn: every phone must scan the new code.\n");
  }

  if (parser.isSet(shared_opt)) {
    const QString v = parser.value(shared_opt);
    if (v != "on" && v != "off") {
      std::fprintf(stderr, "tavri-server: --shared-code takes on or off, not '%s'\n", qPrintable(v));
      return 1;
    }
    if (host::set_shared_code(host::phones_path(), v == "on") != 0) {
      std::fprintf(stderr, "tavri-server: cannot change %s\n", host::phones_path().c_str());
      return 1;
    }
    std::fprintf(stderr, "The shared pairing code is %s.\n", v == "on" ? "on" : "off");
    return 0;
  }

  if (parser.isSet(forget_opt)) {
    const std::string who = parser.value(forget_opt).toStdString();
    int n = host::forget_phone(host::phones_path(), who);
    if (n < 0) {
      std::fprintf(stderr, "tavri-server: cannot change %s\n", host::phones_path().c_str());
      return 1;
    }
    if (n == 0) {
      std::fprintf(stderr, "tavri-server: no phone is labelled %s or belongs to the user %s\n", who.c_str(),
                   who.c_str());
      return 1;
    }
    std::fprintf(stderr, "Forgot %d phone%s: %s must scan a new code to connect again.\n", n, n == 1 ? "" : "s",
                 who.c_str());
    return 0;
  }

  if (parser.isSet(phones_opt)) {
    host::PhoneList list;
    if (host::load_phones(host::phones_path(), &list) != 0) {
      std::fprintf(stderr, "tavri-server: %s is damaged\n", host::phones_path().c_str());
      return 1;
    }
    print_phones(list);
    return 0;
  }

  if (parser.isSet(add_phone_opt)) {
    const std::string addr = pairing_address(port);
    if (addr.empty()) return 1;
    std::string shared = host::load_or_create_token(addr);
    if (shared.empty()) {
      std::fprintf(stderr, "%s\n", host::cant_gen_token_text().c_str());
      return 0;
    }
    const QStringList args = parser.positionalArguments();
    host::Phone phone;
    if (host::add_phone(host::phones_path(), args.isEmpty() ? std::string() : args.first().toStdString(), shared,
                        &phone) != 0) {
      std::fprintf(stderr, "tavri-server: cannot add a phone to %s\n", host::phones_path().c_str());
      return 1;
    }
    std::fprintf(stderr, "Added %s: its code opens its own user's albums and every public album.\n",
                 phone.label.c_str());
    print_pairing(addr, phone.code);
    return 0;
  }

  if (parser.isSet(pairing_opt)) {
    char ip[16] = {};
    uint32_t addr = base::net::local_ipv4();
    if (addr == 0 || base::net::format_ipv4(addr, ip, sizeof ip) != 0) {
      std::fprintf(stderr, "tavri-server: this computer has no network address\n");
      return 1;
    }
    std::string token = host::load_or_create_token(ip);
    if (token.empty()) {
      std::fprintf(stderr, "%s\n", host::cant_gen_token_text().c_str());
      return 0;
    }
    print_pairing(std::string(ip) + ":" + std::to_string(port), token);
    return 0;
  }

  if (install_signal_pipe() != 0) {
    std::perror("tavri-server: signal set-up");
    return 1;
  }
  // What a phone names by a relative path is looked for in our own folder
  // (the command line's paths are absolute by now). Where that folder cannot be entered, the root folder stands in
  // (nothing of a user's files is found there), and the token step that follows reports the unusable folder as it
  // always does.
  if (host::enter_app_data_folder() != 0) {
    std::fprintf(stderr, "tavri-server: cannot enter the data folder %s: %s\n", host::app_data_folder().c_str(),
                 std::strerror(errno));
    if (::chdir("/") != 0) return 1;
  }

  host::ServerProxy* proxy = host::ServerProxy::instance();
  QObject::connect(proxy, &host::ServerProxy::signedIn, &app,
                   [](const QString& user) { qDebug("signed in: %s", base::log::Peer(qUtf8Printable(user)).c_str()); });
  QObject::connect(proxy, &host::ServerProxy::albumMade, &app, [](const QString& user, const QString& dir) {
    qDebug("album created: %s/%s", base::log::Peer(qUtf8Printable(user)).c_str(),
           base::log::Peer(qUtf8Printable(dir)).c_str());
  });

  // One line per stored file and per ended backup (30 s after a phone's last
  // upload), so that the log answers "did my backup work?".
  host::BackupActivity activity(&app);
  // Benchmark only: TAVRI_BENCH_BACKUP_QUIET_MS=N ends a backup N ms after its
  // last upload instead of 30 s, so that bench/run.sh measures what follows
  // a backup's end without waiting for it. Not for production use.
  if (const char* quiet = std::getenv("TAVRI_BENCH_BACKUP_QUIET_MS")) {
    const int ms = std::atoi(quiet);
    if (ms > 0) activity.setQuietMs(ms);
  }
  QObject::connect(&activity, &host::BackupActivity::fileStored, &app,
                   [](const QString& user, const QString&, const QString& album, const QString& name, qint64 size,
                      qint64 elapsed_ms) {
                     const qint64 rate = elapsed_ms > 0 ? size * 1000 / elapsed_ms : size;
                     qInfo("stored: user %s, album %s, %s, %lld bytes (%s), %s/s", Peer(user).c_str(),
                           Peer(album).c_str(), Peer(name).c_str(), static_cast<long long>(size),
                           qUtf8Printable(host::format_size(size)), qUtf8Printable(host::format_size(rate)));
                   });
  QObject::connect(&activity, &host::BackupActivity::uploadFailed, &app,
                   [](const QString& user, const QString&, const QString& album, const QString& name, int result) {
                     const auto r = static_cast<proto::UploadResult>(result);
                     const char* why = r == proto::UploadResult::kDiskFull    ? "disk full"
                                       : r == proto::UploadResult::kBrokenOff ? "broken off"
                                                                              : "write error";
                     qInfo("not stored: user %s, album %s, %s: %s", Peer(user).c_str(), Peer(album).c_str(),
                           Peer(name).c_str(), why);
                   });
  QObject::connect(&activity, &host::BackupActivity::backupEnded, &app, [](const host::BackupSummary& s) {
    const qint64 secs = s.first.secsTo(s.last);
    qInfo("backup ended: user %s, %d files (%d photos, %d videos), %lld bytes (%s), %lld s, %d not stored",
          Peer(s.user).c_str(), s.files, s.photos, s.videos, static_cast<long long>(s.bytes),
          qUtf8Printable(host::format_size(s.bytes)), static_cast<long long>(secs), s.failed);
  });
  // Every ended backup goes to the catalogue's history (--history).
  QObject::connect(&activity, &host::BackupActivity::backupEnded, &app,
                   [](const host::BackupSummary& s) { host::record_backup(s); });
  // What the scheduled check and the start-up reconciliation find.
  QObject::connect(host::StoreCheck::instance(), &host::StoreCheck::problemFound, &app,
                   [](const host::FileProblem& p) { qWarning("%s", problem_line(p).c_str()); });
  QObject::connect(host::StoreCheck::instance(), &host::StoreCheck::roundEnded, &app,
                   [](int files, int damaged, int removed, bool complete) {
                     qInfo("scheduled check %s: %d files read, %d damaged, %d removed",
                           complete ? "ended" : "stopped (goes on at the next start)", files, damaged, removed);
                   });
  QObject::connect(proxy, &host::ServerProxy::wrongToken, &app, [](const QString& peer) {
    qInfo("wrong pairing token from %s: that phone must scan the current code", qUtf8Printable(peer));
  });

  host::ServiceOptions options;
  options.port = port;
  // Benchmark only: TAVRI_BENCH_NO_CATALOGUE=1 serves without the catalogue,
  // so that bench/run.sh can show uploads and the start-up with and without
  // it in one run. Not for production use.
  if (const char* no_catalogue = std::getenv("TAVRI_BENCH_NO_CATALOGUE")) {
    if (std::string(no_catalogue) == "1") options.catalogue = false;
  }
  bool warned = false;
  bool stop_requested = false;
  options.keep_waiting_for_network = [&] {
    if (!warned) std::fprintf(stderr, "No network address yet (no default route); waiting for the network...\n");
    warned = true;
    unsigned char c;
    if (::read(g_signal_pipe[0], &c, 1) == 1) {
      stop_requested = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  };
  switch (host::start_services(options)) {
    case host::ServiceStart::kStarted:
      break;
    case host::ServiceStart::kNoNetwork:
      return stop_requested ? 0 : 1;
    case host::ServiceStart::kNoToken:
      server->show_message(host::cant_gen_token_text());
      return 0;
    case host::ServiceStart::kPortInUse:
      server->show_message(host::address_in_use_text());
      return 0;
    case host::ServiceStart::kListenFailed:
      std::fprintf(stderr, "tavri-server: cannot listen on port %d\n", port);
      return 1;
  }
  if (::isatty(STDOUT_FILENO)) print_pairing(server->local_address(), server->token());

  // The second copy: once now and after every ended backup, one run at a time.
  host::SecondCopy copy(server->config());
  QString copy_text;
  QObject::connect(&copy, &host::SecondCopy::statusChanged, &app, [&] { log_second_copy(copy, &copy_text); });
  QObject::connect(&activity, &host::BackupActivity::backupEnded, &copy, &host::SecondCopy::requestRun);
  if (copy.configured()) copy.requestRun();

  QSocketNotifier notifier(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&](int) {
    unsigned char c = 0;
    while (::read(g_signal_pipe[0], &c, 1) == 1) {
    }
    qDebug("stopping");
    notifier.setEnabled(false);
    copy.stop(5000);
    // Backups in progress end into the history once every upload has ended
    // (the durability queue finished) and its events are taken in, so that
    // every stored file counts in its backup, and before the catalogue closes.
    host::stop_services(3000, [&activity] {
      QCoreApplication::sendPostedEvents();
      activity.finishAll();
    });
    app.quit();
  });

  int rc = app.exec();
  std::fflush(stdout);
  return rc;
}

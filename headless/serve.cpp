// tavri-server's serving: the session's services until SIGINT or SIGTERM,
// with one log line per stored file, per ended backup and per problem found,
// so that the log answers "did my backup work?".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "headless/commands.h"
#include "headless/signal_pipe.h"
#include "host/app_paths.h"
#include "host/second_copy_run.h"
#include "host/session.h"
#include "protocol/peer_lines.h"
#include "protocol/upload_result.h"

using namespace tavri;

namespace {

// A name a phone sent, its bytes as they came, escaped and quoted for a log
// line (base::log::Peer), so that no name reads as another field of the line.
base::log::Peer Peer(const QByteArray& bytes) {
  return base::log::Peer(bytes.constData(), bytes.size(), base::log::Peer::kQuoted);
}

// The same, bare, for the parts of a path.
base::log::Peer Bare(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return base::log::Peer(utf8.constData(), utf8.size());
}

// Wrong pairing tokens are summarised per address, a line a minute at most.
constexpr int kWrongTokenLineMs = 60 * 1000;

// "damaged: owner/access/album/name: damaged since <date>, the phone may
// still have it" (or, when DEST holds its good version, "…, the second copy
// holds the good version of 3 May"); "removed: …: removed outside the
// program".
std::string problem_line(const host::FileProblem& p) {
  const std::string where = (p.kept_folder.isEmpty() ? std::string() : std::string(Bare(p.kept_folder).c_str()) + "/") +
                            Bare(p.owner).c_str() + "/" + Bare(p.access).c_str() + "/" + Bare(p.album).c_str() + "/" +
                            Bare(p.name).c_str();
  const std::string when = QDateTime::fromMSecsSinceEpoch(p.since_ms).toString("yyyy-MM-dd HH:mm").toStdString();
  if (p.kind == host::FileProblem::kDamaged) {
    const std::string good = p.good_copy_ms > 0 ? host::good_version_words(p.good_copy_ms).toStdString()
                                                : std::string("the phone may still have it");
    return "damaged: " + where + ": damaged since " + when + ", " + good;
  }
  return "removed: " + where + ": removed outside the program (found missing " + when + ")";
}

// The log lines of a serving tavri-server, connected to the session's parts.
void log_events(host::Session& session, QObject* context) {
  host::EventBridge& events = session.events();
  QObject::connect(&events, &host::EventBridge::signedIn, context,
                   [](const QByteArray& user) { base::log::debug("signed in: %s", Peer(user).c_str()); });
  QObject::connect(&events, &host::EventBridge::albumMade, context, [](const QByteArray& user, const QByteArray& dir) {
    base::log::debug("album created: user %s, album %s", Peer(user).c_str(), Peer(dir).c_str());
  });
  auto wrong_tokens = std::make_shared<proto::PeerLines>();
  QObject::connect(&events, &host::EventBridge::wrongToken, context, [wrong_tokens](const QString& peer) {
    const QByteArray ip = peer.toUtf8();
    in_addr addr{};
    const uint32_t key = ::inet_pton(AF_INET, ip.constData(), &addr) == 1 ? ntohl(addr.s_addr) : 0;
    const int n = wrong_tokens->count(key, base::clock::mono_ms(), kWrongTokenLineMs);
    if (n == 1) {
      base::log::info("wrong pairing token from %s: that phone must scan the current code",
                      base::log::Peer(ip.constData()).c_str());
    } else if (n > 1) {
      base::log::info(
          "wrong pairing token from %s: that phone must scan the current code (%d times since the "
          "previous line)",
          base::log::Peer(ip.constData()).c_str(), n);
    }
  });
  host::BackupActivity& activity = session.activity();
  QObject::connect(&activity, &host::BackupActivity::fileStored, context,
                   [](const QByteArray& user, const QByteArray&, const QByteArray& album, const QByteArray& name,
                      qint64 size, qint64 elapsed_ms) {
                     const qint64 rate = elapsed_ms > 0 ? size * 1000 / elapsed_ms : size;
                     base::log::info("stored: user %s, album %s, %s, %lld bytes (%s), %s/s", Peer(user).c_str(),
                                     Peer(album).c_str(), Peer(name).c_str(), static_cast<long long>(size),
                                     qUtf8Printable(host::format_size(size)), qUtf8Printable(host::format_size(rate)));
                   });
  QObject::connect(
      &activity, &host::BackupActivity::uploadFailed, context,
      [](const QByteArray& user, const QByteArray&, const QByteArray& album, const QByteArray& name, int result) {
        const auto r = static_cast<proto::UploadResult>(result);
        const char* why = r == proto::UploadResult::kDiskFull    ? "disk full"
                          : r == proto::UploadResult::kBrokenOff ? "broken off"
                                                                 : "write error";
        base::log::info("not stored: user %s, album %s, %s: %s", Peer(user).c_str(), Peer(album).c_str(),
                        Peer(name).c_str(), why);
      });
  QObject::connect(
      &activity, &host::BackupActivity::backupEnded, context, [](const host::BackupSummary& s, const QByteArray& user) {
        const qint64 secs = s.first.secsTo(s.last);
        base::log::info(
            "backup ended: user %s, %d files (%d photos, %d videos), %lld bytes (%s), %lld s, %d not stored",
            Peer(user).c_str(), s.files, s.photos, s.videos, static_cast<long long>(s.bytes),
            qUtf8Printable(host::format_size(s.bytes)), static_cast<long long>(secs), s.failed);
      });
  QObject::connect(&session.check(), &host::StoreCheck::problemFound, context,
                   [](const host::FileProblem& p) { base::log::warning("%s", problem_line(p).c_str()); });
  QObject::connect(
      &session.check(), &host::StoreCheck::roundEnded, context, [](int files, int damaged, int removed, bool complete) {
        base::log::info("scheduled check %s: %d files read, %d damaged, %d removed",
                        complete ? "ended" : "stopped (goes on at the next start)", files, damaged, removed);
      });
  auto copy_text = std::make_shared<QString>();
  host::SecondCopy& copy = session.second_copy();
  QObject::connect(&copy, &host::SecondCopy::statusChanged, context, [&copy, copy_text] {
    const QString text = host::copy_status_text(copy.status());
    if (text == *copy_text) return;
    *copy_text = text;
    base::log::info("%s", qUtf8Printable(text));
  });
}

}  // namespace

int serve(const Invocation& in) {
  host::Session& session = *in.session;
  if (install_signal_pipe() != 0) {
    base::log::warning("tavri-server: signal set-up: %s", std::strerror(errno));
    return 1;
  }
  // What a phone names by a relative path is looked for in our own folder
  // (the command line's paths are absolute by now). Where that folder cannot
  // be entered, the root folder stands in (nothing of a user's files is found
  // there), and the token step that follows reports the unusable folder as it
  // always does.
  if (host::enter_app_data_folder() != 0) {
    base::log::warning("tavri-server: cannot enter the data folder %s: %s", host::app_data_folder().c_str(),
                       std::strerror(errno));
    if (::chdir("/") != 0) return 1;
  }
  QCoreApplication* app = QCoreApplication::instance();
  log_events(session, app);

  switch (session.start()) {
    case host::ServiceStart::kStarted:
      break;
    case host::ServiceStart::kNoNetwork:
      // The wait for the network gives up only when a stop was asked for.
      return 0;
    case host::ServiceStart::kNoToken:
      session.show_message(host::cant_gen_token_text());
      return 0;
    case host::ServiceStart::kPortInUse:
      session.show_message(host::address_in_use_text());
      return 0;
    case host::ServiceStart::kListenFailed:
      base::log::warning("tavri-server: cannot listen on port %d", session.port());
      return 1;
  }
  if (::isatty(STDOUT_FILENO)) print_pairing_payload(session.local_address(), session.token().get());
  // Questions left from before: each new phone stays refused until answered.
  for (const host::PhoneQuestion& q : host::phone_questions(session.phones().list())) {
    base::log::info("%s: waiting for tavri-server --allow-phone or --refuse-phone %s", host::question_text(q).c_str(),
                    base::log::Peer(q.label.c_str()).c_str());
  }

  QSocketNotifier notifier(signal_pipe_fd(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, app, [&](int) {
    take_stop_request();
    base::log::debug("stopping");
    notifier.setEnabled(false);
    session.stop();
    QCoreApplication::quit();
  });
  const int rc = QCoreApplication::exec();
  session.stop();
  return rc;
}

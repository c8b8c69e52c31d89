// tavri-server: the phone server without a window. Same configuration, token
// and data folder as the desktop program.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "headless/commands.h"
#include "headless/signal_pipe.h"
#include "host/app_paths.h"
#include "host/live_settings.h"
#include "host/log_sink.h"
#include "host/port_owner.h"
#include "host/session.h"
#include "host/test_knobs.h"

using namespace tavri;

namespace {

// One row per option. Settings run first, in the table's order, and the
// program goes on; then the first one-shot command given runs and its status
// ends the program; with none, the server serves.
enum class Kind { kSetting, kCommand };

// Describes one command-line option. main builds the parser's options from these rows and later
// finds the function to run through the same row index.
struct OptionRow {
  Kind kind;
  const char* name;
  const char* value_name;  // null: the option takes no value
  const char* help;
  // Null for the rows of the second copy, which main handles together; a row with a null `run` is
  // otherwise passed over.
  int (*run)(const Invocation&);
};

// The order of the rows carries meaning. The constants below are indexes into this table (root is
// 0, check-every 1, copy-to 2, copy-bwlimit 3), so adding or moving a row among the first four
// means changing them too. Settings run in this order, whatever the order on the command line, and
// of several commands given the one listed first runs.
const OptionRow kOptions[] = {
    {Kind::kSetting, "root", "DIR", "Store albums under <DIR> (saved to cfg.txt, as the settings panel does).",
     set_root},
    {Kind::kSetting, "check-every", "DAYS",
     "Read each stored file again every <DAYS> days in the background (at idle priority, pausing while phones "
     "transfer files) and log each damaged or removed file; default 30, \"off\" stops it (saved to cfg.txt).",
     set_check_every},
    {Kind::kSetting, "copy-to", "DEST",
     "Keep a second copy of every album's raw files at <DEST>: a folder or REMOTE:PATH of your rclone "
     "configuration (saved to cfg.txt; \"none\" stops it).",
     nullptr},
    {Kind::kSetting, "copy-bwlimit", "LIMIT",
     "Limit the second copy's bandwidth (rclone --bwlimit, e.g. 4M; \"none\" removes the limit).", nullptr},
    {Kind::kSetting, "reset-pairing", nullptr,
     "Draw a new pairing token: every phone must scan the new code (restart a running server or desktop program "
     "to use it).",
     reset_pairing},
    {Kind::kSetting, "pending-move", "finish|back|leave",
     "Settle a library move that stopped or failed (logged at start): finish it, move the moved files back to the "
     "old album root, or leave both folders as they are.",
     settle_move},
    {Kind::kCommand, "check", nullptr,
     "Read every stored file of the album root once and compare it with its digest; print each damaged or removed "
     "file, then exit: 0 all whole, 1 damaged or removed, 2 the check could not run. Stored files are never changed.",
     check_now},
    {Kind::kCommand, "history", nullptr, "Print the last backups of every user, then exit.", show_history},
    {Kind::kCommand, "restore", "USER/ACCESS/ALBUM/NAME",
     "Fetch the stored file <USER/ACCESS/ALBUM/NAME> back from the second copy when it is damaged or gone, then "
     "exit: 0 restored (or whole already), 1 the fetch failed or the copy's MD5 is not the catalogue's digest "
     "(nothing replaced), 2 no second copy is set or no such file is known.",
     restore},
    {Kind::kCommand, "restore-all", nullptr,
     "Bring every stored file back from the second copy (onto an empty new disk too, taking the catalogue from the "
     "second copy when this computer has none): each compared with its digest before it takes its place, "
     "thumbnails made; files whose copy differs are left out and named. Then exit: 0 all restored, 1 some could "
     "not be, 2 no second copy is set.",
     restore_all},
    {Kind::kCommand, "copy-now", nullptr,
     "Copy and check the second copy now, then exit: 0 up to date and verified, 1 copy or check failed, 2 not "
     "configured.",
     copy_now},
    {Kind::kCommand, "shared-code", "on|off",
     "Turn the shared pairing code (token.txt, which opens every album) on or off, then exit. Default: on.",
     set_shared_code},
    {Kind::kCommand, "forget-phone", "WHO",
     "End the pairing code of the phone labelled <WHO>, or of the phones of the user key <WHO>, then exit. A "
     "running server closes their connections at once; their albums stay.",
     forget_phone},
    {Kind::kCommand, "allow-phone", "LABEL",
     "Let the new phone labelled <LABEL> sign in as the user key it asked for, which already had albums or "
     "another phone (tavri-server --phones shows the question), then exit.",
     allow_phone},
    {Kind::kCommand, "refuse-phone", "LABEL",
     "Refuse the new phone labelled <LABEL> the user key it asked for: its code ends, the user's albums stay, "
     "then exit.",
     refuse_phone},
    {Kind::kCommand, "phones", nullptr, "List the phones with their own pairing code, then exit.", list_phones},
    {Kind::kCommand, "add-phone", nullptr,
     "Draw a pairing code of its own for one new phone, labelled with the first argument, print it as --pairing "
     "does, then exit. With --user KEY the code is bound to that user key at once (a second phone of someone "
     "paired already); otherwise a first sign-in as a user key that has albums or a phone waits for "
     "--allow-phone. A running server takes it up within a second.",
     add_phone},
    {Kind::kCommand, "pairing", nullptr, "Print the pairing code and its QR code, then exit.", print_pairing},
};

// The help text of --port repeats this number, so the two have to change together.
constexpr int kDefaultPort = 21575;

// The rows of the second copy's two options.
constexpr size_t kCopyTo = 2;
constexpr size_t kCopyBwlimit = 3;
// The settings a running program takes up from cfg.txt (host/live_settings.h):
// --root, --check-every, --copy-to, --copy-bwlimit.
constexpr size_t kLiveSettings = 4;
// How long a one-shot waits for the running program to take them up.
constexpr int kTakeUpWaitMs = 8000;

// The form with a value name makes the parser demand a value; the form without one makes a plain
// flag.
QCommandLineOption option_of(const OptionRow& row) {
  if (row.value_name == nullptr) return QCommandLineOption(row.name, row.help);
  return QCommandLineOption(row.name, row.help, row.value_name);
}

}  // namespace

// Works in a fixed order: logging, option parsing, the session, the settings, then either one
// command or the server. A status of 0 or more from an option ends the program, and -1 lets it go
// on.
int main(int argc, char** argv) {
  const char* rules = std::getenv("QT_LOGGING_RULES");
  // getenv returns null when the variable is not set, hence the empty string in its place.
  base::log::set_rules(rules ? rules : "");
  host::install_qt_log_handler();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavri-assistant");
  QCoreApplication::setApplicationVersion(TAVRI_VERSION);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Tavri Assistant server without a window: receives photos and videos from paired phones\n"
      "on the local network and stores them under the album root.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption port_opt("port",
                              "Listen on TCP port <N> (default 21575). --add-phone and --pairing tell phones <N>; "
                              "without it, the port of the server that runs (else the default).",
                              "N");
  parser.addOption(port_opt);
  QCommandLineOption user_opt("user", "With --add-phone: bind the new phone's code to the user key <KEY> at once.",
                              "KEY");
  parser.addOption(user_opt);
  // Filled in table order, so options[i] belongs to kOptions[i]; the loops below rely on this.
  std::vector<QCommandLineOption> options;
  for (const OptionRow& row : kOptions) {
    options.push_back(option_of(row));
    parser.addOption(options.back());
  }
  parser.addPositionalArgument("LABEL", "With --add-phone: the new phone's label.", "[LABEL]");
  // Ends the program by itself for --help, --version and options it does not know, at a point
  // where no folder or session has been made yet.
  parser.process(app);

  // Starts true because toInt runs just when --port is given. "80x" sets it to false, while 0 and
  // 65536 convert well and are caught by the range test.
  bool ok = true;
  const int port = parser.isSet(port_opt) ? parser.value(port_opt).toInt(&ok) : kDefaultPort;
  if (!ok || port < 1 || port > 65535) {
    base::log::warning("tavri-server: invalid port '%s' (1 to 65535)", qPrintable(parser.value(port_opt)));
    return 1;
  }
  host::SessionOptions so;
  std::string why;
  if (host::TestKnobs::from_environment(&so.knobs, &why) != 0) {
    base::log::warning("tavri-server: %s", why.c_str());
    return 1;
  }
  so.port = port;
  // The check, the history and a restore only read the library (a restore
  // writes known files back, and a restore of the whole library makes its
  // data folder and marker itself, once its files are back): a library that
  // is not there is not made.
  so.library_read_only = parser.isSet(QStringLiteral("check")) || parser.isSet(QStringLiteral("history")) ||
                         parser.isSet(QStringLiteral("restore")) || parser.isSet(QStringLiteral("restore-all"));
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  so.message_hook = [](const std::string& text) { base::log::warning("%s", text.c_str()); };
  bool warned = false;
  // Returning true asks for another try after a pause of one second, and false gives up because a
  // stop was requested. The stop is looked at once per round, so it can take about a second to be
  // noticed. `warned` is captured by reference and is declared before the session, so it outlives
  // it.
  so.keep_waiting_for_network = [&warned] {
    if (!warned) base::log::info("No network address yet (no default route); waiting for the network...");
    warned = true;
    if (take_stop_request()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  };
  // token.txt is kept in the application's data folder, which therefore has to be there before an
  // option such as --reset-pairing writes to it.
  base::fs::make_folders(host::app_data_folder().c_str());
  host::Session session(std::move(so));

  Invocation in;
  // What phones are told: the port asked for, else the running server's.
  in.port = port;
  // Changes just the port told to phones; so.port above keeps the port asked for or the default.
  if (!parser.isSet(port_opt) && host::running_server_port() > 0) in.port = host::running_server_port();
  in.user = parser.value(user_opt);
  in.session = &session;
  in.arguments = parser.positionalArguments();
  bool command_given = false;
  bool live_changed = false;
  // Worked out before anything runs, because the step between the two passes has to know whether a
  // command will follow. The rows below kLiveSettings are those a running program can take up.
  for (size_t i = 0; i < options.size(); ++i) {
    command_given = command_given || (kOptions[i].kind == Kind::kCommand && parser.isSet(options[i]));
    live_changed = live_changed || (i < kLiveSettings && parser.isSet(options[i]));
  }
  // Two passes over the table put the settings before the command: "--history --root /a" stores /a
  // as the root first and then prints the history for it.
  for (const Kind kind : {Kind::kSetting, Kind::kCommand}) {
    // Placed between the passes, when the new settings are already stored and no command has run
    // on them yet.
    if (kind == Kind::kCommand && live_changed) {
      // Said before the command runs or this program serves; a program that
      // serves itself next needs no word of it.
      const host::TakeUp t = host::wait_for_take_up(session.config().live(), kTakeUpWaitMs);
      if (command_given || t.state != host::TakeUp::State::kNoServer) {
        base::log::info("Settings: %s", host::take_up_text(t).c_str());
      }
    }
    for (size_t i = 0; i < options.size(); ++i) {
      const OptionRow& row = kOptions[i];
      if (row.kind != kind) continue;
      int rc = -1;
      // Both options are handled at the row of --copy-to, so set_second_copy runs once even when
      // both are given. The row of --copy-bwlimit then falls through the branch below with rc
      // still -1. With --copy-bwlimit 4M alone, the arguments are a null string and "4M".
      if (i == kCopyTo) {
        // --copy-to and --copy-bwlimit are one setting, the second copy's;
        // an option not given keeps what is configured.
        const QCommandLineOption& to = options[kCopyTo];
        const QCommandLineOption& limit = options[kCopyBwlimit];
        if (!parser.isSet(to) && !parser.isSet(limit)) continue;
        // A separate Invocation, because its arguments are replaced; `in` must keep the positional
        // ones, such as the label for --add-phone.
        Invocation copy = in;
        copy.arguments = QStringList{parser.isSet(to) ? parser.value(to) : QString(),
                                     parser.isSet(limit) ? parser.value(limit) : QString()};
        rc = set_second_copy(copy);
      } else if (row.run != nullptr && parser.isSet(options[i])) {
        // `in` is shared by the rows, so an option without a value clears what an earlier one left
        // here.
        in.value = row.value_name != nullptr ? parser.value(options[i]) : QString();
        rc = row.run(in);
        // Returns whatever the status is, so a command ends the program: with --check and
        // --history together, just the check runs.
        if (kind == Kind::kCommand) return rc;
      }
      if (rc >= 0) return rc;
    }
  }
  // Reached when no command was given and each setting that ran returned -1.
  return serve(in);
}

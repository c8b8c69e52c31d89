#pragma once
// The options of tavri-server, one function each. A setting changes what is
// stored (cfg.txt, token.txt, phones.json) and lets the program go on; a
// one-shot command prints its result and ends the program with its exit
// status; serve runs the server until SIGINT or SIGTERM.

#include <QString>
#include <QStringList>

#include <string>

namespace tavri::host {
class Session;
}

// What every option's function gets: its own value, the positional
// arguments, the port phones are told (of --port, else of the running
// server, else the default), the user key of --user and the
// program's session.
struct Invocation {
  QString value;
  QStringList arguments;
  int port = 0;
  QString user;
  tavri::host::Session* session = nullptr;
};

// Settings: -1 to go on, else the exit status.
int set_root(const Invocation& in);
// --pending-move finish|back|leave: settles a library move that waits
// (host::settle_pending_move) before the server serves.
int settle_move(const Invocation& in);
int set_check_every(const Invocation& in);
int set_second_copy(const Invocation& in);  // --copy-to and --copy-bwlimit together
int reset_pairing(const Invocation& in);

// One-shot commands: the exit status.
int check_now(const Invocation& in);
int show_history(const Invocation& in);
int restore(const Invocation& in);
int restore_all(const Invocation& in);
int copy_now(const Invocation& in);
int set_shared_code(const Invocation& in);
int forget_phone(const Invocation& in);
// --allow-phone LABEL and --refuse-phone LABEL: the answer to the question a
// new phone's sign-in raised (host::allow_phone, host::refuse_phone).
int allow_phone(const Invocation& in);
int refuse_phone(const Invocation& in);
int list_phones(const Invocation& in);
int add_phone(const Invocation& in);
int print_pairing(const Invocation& in);

// The pairing payload for "IP:PORT" `addr` and `token`, with its QR code in
// UTF-8 half blocks, on standard output.
void print_pairing_payload(const std::string& addr, const std::string& token);

// Serves phones until SIGINT or SIGTERM: the exit status.
int serve(const Invocation& in);

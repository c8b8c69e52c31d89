#pragma once
// The crash reporter.

namespace tavri::base::crash {

// Installs the reporter for SIGSEGV, SIGABRT and SIGFPE. Returns 0.
// On such a signal the handler writes "dump_backtrace on signal:N", the frame
// count and up to 100 symbolised frames to standard output, restores the
// default action and lets the process end by that same signal (a raised or
// sent signal is raised again, so it ends the process too).
int install_reporter();

}  // namespace tavri::base::crash

#pragma once
// SIGINT and SIGTERM as bytes on a pipe, so that the event loop (or a wait
// for the network) can take a stop request where it is safe to act on it.
// The pipe is the program's one process-wide object: a signal handler can
// reach nothing else.

// Installs the handlers. 0, or -1 with errno set.
int install_signal_pipe();

// The pipe's read end (non-blocking), or -1 before install_signal_pipe.
int signal_pipe_fd();

// True when a stop was asked for since the last call; reads every byte
// waiting on the pipe.
bool take_stop_request();

// The program's outputs when their readers stop reading or go away. No
// reader ends a run, and the machine-readable progress never waits for one.
//
// Standard output and standard error carry the human text, written through
// the C library's streams as always, and they stay blocking: a reader that
// takes its time gets all the text (a run prints far less than a pipe
// holds, so a reader that stops reading does not hold a run either). Only
// when a reader is gone (the other end of a pipe or socket closed, a
// terminal hung up) is the output abandoned: pointed at /dev/null, so the
// program and the commands it runs go on writing without effect; what
// could not be written is lost, nothing else.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace upd {

// Called by platform_start. A write to an output whose reader is gone no
// longer ends the program with SIGPIPE: the write fails with EPIPE, and
// standard output and standard error (and the real standard output while
// Platform::hold_stdout is in effect) are abandoned at once if their reader
// is the one that went away. Platform::run_command checks the same before
// every shell command and runs the command with SIGPIPE ignored, so that a
// reader that goes away while it runs ends neither the command nor the run.
void guard_outputs();

// Abandons standard output, standard error and the held real standard
// output whose reader is gone. Safe in a signal handler.
void abandon_gone_outputs();

// For Platform::run_command: SIGPIPE ignored (also by the command, which
// inherits it) for the life of the object, when guard_outputs() ran.
class CommandSigpipe {
 public:
  CommandSigpipe();
  ~CommandSigpipe();
  CommandSigpipe(const CommandSigpipe&) = delete;
  CommandSigpipe& operator=(const CommandSigpipe&) = delete;

 private:
  bool ignoring_ = false;
  struct sigaction previous_ {};
};

// Lines written to one of the program's descriptors (its own, not a handle
// of Platform::open) without ever waiting for the reader: a line is written
// whole or not at all, so a reader never finds a part of one.
//
// - A pipe or FIFO gets an open file description of its own, non-blocking
//   (the descriptor's own, shared with the caller, is left as it is).
//   Standard output and standard error that lead into the same pipe are
//   switched to it for the rest of the process: the lines would otherwise
//   fill the pipe that their text then waits on. A line of at most
//   PIPE_BUF bytes is written at once or, when the pipe cannot take it
//   whole, dropped; a longer one is written only into an empty pipe that
//   holds it.
// - A regular file is written as usual.
// - Anything else (a terminal, a socket) gets a line only when poll says
//   it can be written at once; the line is then written to its end.
//
// When the reader is gone (or the output fails otherwise) the descriptor is
// abandoned like a standard output (pointed at /dev/null) and every later
// line is refused.
class LineOutput {
 public:
  enum class Put { written, dropped, gone };

  explicit LineOutput(int fd) : fd_(fd) {}
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // `line` is one line with its line end.
  Put put(const std::string& line);

 private:
  enum class Kind { unopened, file, pipe, other, gone };
  void open_once();
  void share_with_standard_streams(dev_t dev, ino_t ino);
  Put put_pipe(const std::string& line);
  Put put_other(const std::string& line);
  Put put_all(int fd, const std::string& line);
  Put lose();

  int fd_;
  int pipe_fd_ = -1;  // the pipe's own non-blocking description
  Kind kind_ = Kind::unopened;
};

// For outputs.cpp: the real standard output while Platform::hold_stdout or
// Platform::stdout_to_stderr is in effect, else -1.
int held_stdout_fd();

}  // namespace upd

// Child processes for tests: the one way the suites start a program, read what it prints, wait
// until it is ready (a line it prints, not a sleep), signal it and collect its exit status.
//
// Threading: a Process is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Where a child's standard output or error goes.
struct Sink {
  enum class Kind { Pipe, File, Discard };
  Kind kind = Kind::Pipe;
  std::string path;  // Kind::File
  bool append = false;

  static Sink ToPipe() { return {}; }
  static Sink ToFile(std::string path, bool append = false) {
    return {Kind::File, std::move(path), append};
  }
  static Sink ToNothing() { return {Kind::Discard, "", false}; }
};

// The current environment minus `unset` plus `env`, as NAME=VALUE entries.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env = {},
                                          const std::vector<std::string>& unset = {});

// Starts argv[0] (a path) with exactly `env`, standard input on /dev/null; the fds of piped
// sinks are returned through `outFd` and `errFd`. -1 when it cannot start.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const Sink& out, const Sink& err, int* outFd = nullptr, int* errFd = nullptr);

// Waits for the child to end, without polling in sleeps: its exit status, 128 + the signal that
// ended it, or -1. After `timeout` the child is killed (SIGKILL) first.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::hours(24));

class Process {
 public:
  enum class Stream { Out, Err };

  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          Sink out = Sink::ToPipe(), Sink err = Sink::ToPipe());
  // Kills (SIGKILL) and reaps a child that still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0 || status_ != -1; }
  pid_t pid() const { return pid_; }

  // Reads the piped stream until `ready(everything read from it so far)` holds, the stream
  // ends or `timeout` passes; answers whether it holds.
  bool WaitFor(Stream s, const std::function<bool(const std::string&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `needle` has been printed `count` times on the stream.
  bool WaitForText(Stream s, const std::string& needle, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next whole line of standard output without its "\n"; empty on timeout or end.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read from the stream so far (ReadLine takes its lines out of it).
  const std::string& Text(Stream s) const { return s == Stream::Out ? out_ : err_; }
  // Reads the stream to its end (the child has ended or closed it) and returns what was not
  // taken yet.
  std::string Drain(Stream s);

  // Reads both piped streams side by side (a child that fills one never blocks) until both
  // end; false when `timeout` passes first.
  bool ReadToEnd(std::chrono::milliseconds timeout);

  void Signal(int sig);
  // The exit status as WaitForExit gives it; later calls give the same.
  int Wait(std::chrono::milliseconds timeout = std::chrono::hours(24));
  void Kill();

 private:
  // One read of what is there, waiting up to `timeout`; false at the end of the stream.
  bool readSome(Stream s, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int status_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

// Waits until the file at `path` (which another process writes) holds
// `needle`, woken by the changes in its directory; false when `timeout`
// passes first.
bool WaitForFileText(const std::string& path, const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The outcome of one child process run to its end.
struct ProcessResult {
  int status = -1;  // exit status; 128 + signal when killed; -1: not started
  std::string out;
  std::string err;
  bool killed = false;  // it outlived the timeout and the test killed it
};

// Runs argv with exactly `env`, standard output and error captured; killed after `timeout`
// (and then marked `killed`).
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace testing_support

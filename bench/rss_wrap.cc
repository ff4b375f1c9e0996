// bench-rss-wrap: runs a program as its child and, when the child ends,
// writes the child's peak resident memory (ru_maxrss, KiB), its CPU time
// (user and system, seconds) and its voluntary and involuntary context
// switches to a file, on one line; the
// wrapper leaves with the child's exit status. Used as the host's --plugin to
// measure the plugin exactly, with no polling.
//
// Usage: BENCH_RSS_OUT=FILE BENCH_RSS_PROGRAM=PATH bench-rss-wrap [ARGS...]
// (the host passes no arguments of its own, so the program comes from the
// environment).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const char* out = std::getenv("BENCH_RSS_OUT");
  const char* program = std::getenv("BENCH_RSS_PROGRAM");
  if (!out || !program) {
    std::fprintf(stderr, "bench-rss-wrap: set BENCH_RSS_OUT and BENCH_RSS_PROGRAM\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    std::vector<char*> args{const_cast<char*>(program)};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(program, args.data());
    _exit(127);
  }
  // The host signals the whole process group; the child decides what to do,
  // the wrapper only waits for it.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  int status = 0;
  rusage use{};
  while (wait4(child, &status, 0, &use) < 0) {
  }
  if (FILE* f = std::fopen(out, "w")) {
    const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    std::fprintf(f, "%ld %.6f %ld %ld\n", use.ru_maxrss, cpu, use.ru_nvcsw, use.ru_nivcsw);
    std::fclose(f);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

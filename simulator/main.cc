// ulex-sim: serves a simulated appliance interface until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "ambrix_version.h"
#include "cmdline/conventions.h"
#include "cmdline/declare.h"
#include "cmdline/help_layout.h"
#include "cmdline/parse.h"
#include "cmdline/reply.h"
#include "common/number.h"
#include "simulator/server.h"

namespace {

constexpr const char* kAbout =
    "Serves a simulated appliance over HTTPS until SIGINT or SIGTERM. Port 0 picks a free\n"
    "port. Without --tls-cert a self-signed certificate is generated and written to\n"
    "--cert-out (default: a new temporary directory). Default threads: 8.";

// The reference page: installed beside the program (PREFIX/bin and
// PREFIX/DOCDIR), or else the one in the source tree.
std::string readmePath() {
  // The error_code overloads keep a missing /proc or an unreadable path from throwing, since this
  // runs only to word the help text. Any failure falls through to the source-tree wording.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The first parent_path drops the program name and the second drops bin, so
    // /opt/x/bin/ulex-sim looks below /opt/x.
    const std::filesystem::path page =
        exe.parent_path().parent_path() / AMBRIX_DOCDIR / "simulator" / "README.md";
    if (std::filesystem::exists(page, ec)) return page.lexically_normal().string();
  }
  return "simulator/README.md in the source tree";
}

// Port 0 is accepted, as a request for a free port. On false, `port` keeps its old value.
bool parsePort(const std::string& text, int& port) {
  const std::optional<int64_t> n = common::ParseCount(text, 0, 65535);
  if (!n) return false;
  port = static_cast<int>(*n);
  return true;
}

// Declares names and help only; the ranges and the NAME:PASSWORD form are checked later, in
// optionsOf.
void declare(CLI::App& app) {
  app.formatter(std::make_shared<cmdline::HelpLayout>());
  app.description(kAbout);
  app.footer("See " + readmePath() + " for the endpoints, the test hooks and the seed format.");
  cmdline::AddValue(app, "--listen", "HOST:PORT", "where to listen; port 0 picks a free one")
      ->required();
  cmdline::AddValue(app, "--user", "NAME:PASSWORD", "the one user the appliance knows")->required();
  cmdline::AddValue(app, "--tls-cert", "FILE", "the server's certificate (with --tls-key)");
  cmdline::AddValue(app, "--tls-key", "FILE", "the certificate's private key");
  cmdline::AddValue(app, "--cert-out", "DIR",
                    "where the generated certificate goes (default: a new temporary directory)");
  cmdline::AddValue(app, "--threads", "N", "threads that serve requests (default 8)");
  cmdline::AddValue(app, "--seed", "FILE.json", "objects the appliance starts with");
  cmdline::AddSwitch(app, "--version", "print the version");
}

// The last value wins when an option is repeated. An absent option and one given an empty text
// both come back as "".
std::string valueOf(const CLI::App& app, const char* name) {
  const std::vector<std::string> values = cmdline::ValuesOf(app, name);
  return values.empty() ? "" : values.back();
}

// The server's options from a parsed command line; InvalidArgument says
// which value is wrong.
absl::StatusOr<ulexsim::Options> optionsOf(const CLI::App& app) {
  ulexsim::Options options;
  const std::string listen = valueOf(app, "--listen");
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 ||
      !parsePort(listen.substr(colon + 1), options.port)) {
    return absl::InvalidArgumentError("--listen needs HOST:PORT");
  }
  options.host = listen.substr(0, colon);
  const std::string user = valueOf(app, "--user");
  // The first colon separates here, so a password may contain colons: "admin:a:b" gives user
  // "admin" and password "a:b". An empty password is accepted, an empty name is not.
  const size_t sep = user.find(':');
  if (sep == std::string::npos || sep == 0) {
    return absl::InvalidArgumentError("--user needs NAME:PASSWORD");
  }
  options.user = user.substr(0, sep);
  options.password = user.substr(sep + 1);
  options.tlsCert = valueOf(app, "--tls-cert");
  options.tlsKey = valueOf(app, "--tls-key");
  options.certOut = valueOf(app, "--cert-out");
  options.seedFile = valueOf(app, "--seed");
  // Without --threads the default in ulexsim::Options stands.
  if (const std::string threads = valueOf(app, "--threads"); !threads.empty()) {
    const std::optional<int64_t> n = common::ParseCount(threads, 1, 1024);
    if (!n) return absl::InvalidArgumentError("--threads needs a number from 1 to 1024");
    options.threads = static_cast<size_t>(*n);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("", "ulex-sim");
  const cmdline::Parsed parsed =
      cmdline::Parse(app, declare, std::vector<std::string>(argv + 1, argv + argc));
  // A status returned here ends the run before optionsOf reads any value.
  if (std::optional<int> status = cmdline::Reply(parsed, app, [] {
        std::cout << "ulex-sim " << AMBRIX_VERSION << "\n";
        return 0;
      })) {
    return *status;
  }
  absl::StatusOr<ulexsim::Options> options = optionsOf(app);
  if (!options.ok()) return cmdline::UsageError(std::string(options.status().message()), app);

  // Signals are taken synchronously below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This must come before server.Start(): a signal delivered to a thread that does not block it
  // would kill the process instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ulexsim::Server server(*options);
  if (absl::Status err = server.Start(); !err.ok()) {
    std::cerr << cmdline::ErrorLine(std::string(err.message())) << "\n";
    return cmdline::kErrorStatus;
  }
  // The URL carries the port really bound, which a caller that asked for port 0 can learn here.
  // std::endl flushes, so a program reading through a pipe sees the line at once.
  std::cout << "ulex-sim listening on " << server.Url() << " cert=" << server.CertPath()
            << std::endl;
  int sig = 0;
  // The main thread sleeps here while the server's own threads do the work; either signal leads to
  // the orderly Stop below.
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

// ulex-sim: serves a simulated appliance interface until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "ambrix_version.h"
#include "common/number.h"
#include "simulator/server.h"

namespace {

constexpr const char* kUsage =
    "usage: ulex-sim --listen HOST:PORT --user NAME:PASSWORD [--tls-cert FILE --tls-key FILE]\n"
    "                [--cert-out DIR] [--threads N] [--seed FILE.json]\n"
    "       ulex-sim --version | --help\n"
    "\n"
    "Serves a simulated appliance over HTTPS until SIGINT or SIGTERM. Port 0 picks a free\n"
    "port. Without --tls-cert a self-signed certificate is generated and written to\n"
    "--cert-out (default: a new temporary directory). Default threads: 8.\n";

// The reference page: installed beside the program (PREFIX/bin and
// PREFIX/DOCDIR), or else the one in the source tree.
std::string readmePath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path page =
        exe.parent_path().parent_path() / AMBRIX_DOCDIR / "simulator" / "README.md";
    if (std::filesystem::exists(page, ec)) return page.lexically_normal().string();
  }
  return "simulator/README.md in the source tree";
}

std::string usage() {
  return std::string(kUsage) + "See " + readmePath() +
         " for the endpoints, the test hooks and the seed format.\n";
}

int usageError(const std::string& message) {
  std::cerr << "ulex-sim: " << message << "\n" << usage();
  return 2;
}

bool parsePort(const std::string& text, int& port) {
  const std::optional<int64_t> n = common::ParseCount(text, 0, 65535);
  if (!n) return false;
  port = static_cast<int>(*n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ulexsim::Options options;
  bool haveListen = false;
  bool haveUser = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "ulex-sim " << AMBRIX_VERSION << "\n";
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          !parsePort(value.substr(colon + 1), options.port)) {
        return usageError("--listen needs HOST:PORT");
      }
      options.host = value.substr(0, colon);
      haveListen = true;
    } else if (arg == "--user") {
      size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return usageError("--user needs NAME:PASSWORD");
      options.user = value.substr(0, colon);
      options.password = value.substr(colon + 1);
      haveUser = true;
    } else if (arg == "--tls-cert") {
      options.tlsCert = value;
    } else if (arg == "--tls-key") {
      options.tlsKey = value;
    } else if (arg == "--cert-out") {
      options.certOut = value;
    } else if (arg == "--threads") {
      const std::optional<int64_t> n = common::ParseCount(value, 1, 1024);
      if (!n) return usageError("--threads needs a number from 1 to 1024");
      options.threads = static_cast<size_t>(*n);
    } else if (arg == "--seed") {
      options.seedFile = value;
    } else {
      return usageError("unknown option " + arg);
    }
  }
  if (!haveListen) return usageError("--listen is required");
  if (!haveUser) return usageError("--user is required");

  // Signals are taken synchronously below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ulexsim::Server server(options);
  if (absl::Status err = server.Start(); !err.ok()) {
    std::cerr << "ulex-sim: " << err.message() << "\n";
    return 1;
  }
  std::cout << "ulex-sim listening on " << server.Url() << " cert=" << server.CertPath()
            << std::endl;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

// End-to-end fixture: a real ulex-sim on 127.0.0.1 (port 0, its certificate
// in a temporary directory) and the real plugin-host driving the real
// veldmark-provider-ambrix, with certificate verification against the
// simulator's certificate (sslmode false, SSL_CERT_FILE set for the plugin).
//
// The binaries are located through compile definitions set by the
// e2e_support target (ULEX_SIM_PATH, PLUGIN_HOST_PATH, PROVIDER_PATH). When a
// binary is not usable yet the test is skipped, naming what is missing.
//
// Threading: one fixture per test, used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace testing_support {

// A directory under $TMPDIR (or /tmp) removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

// Starts argv with standard input on /dev/null and standard output and error
// written to the given files (appended or truncated); -1 when it cannot start.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outFile, const std::string& errFile, bool append = false);

// Runs argv[0] with the current environment minus `unset` plus `env`,
// standard output and error captured; killed after `timeoutSeconds`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& unset = {}, int timeoutSeconds = 120);

// One HTTPS answer of the simulator.
struct SimReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string error;  // transport error, empty when an answer came
};

// A running ulex-sim; stopped (SIGTERM, then SIGKILL) on destruction.
class Simulator {
 public:
  // Starts the binary with its certificate written to `dir`. Returns none and
  // sets `error` when it does not print its listening line in time.
  static std::unique_ptr<Simulator> Start(const std::string& binary, const std::string& dir,
                                          std::string* error);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const { return port_; }
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }  // the certificate's private key
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // A request with basic auth, verifying the server against its certificate.
  SimReply Call(const std::string& method, const std::string& path,
                const std::string& body = "") const;
  SimReply CallAs(const std::string& user, const std::string& password, const std::string& method,
                  const std::string& path, const std::string& body = "") const;

  // GET /_sim/objects: {"<object type>": [objects...]}; null on failure.
  nlohmann::json Objects() const;
  // The stored objects of one type (empty array when none).
  nlohmann::json ObjectsOf(const std::string& type) const;
  // GET /_sim/journal (array of requests); DELETE /_sim/journal.
  nlohmann::json Journal() const;
  void ClearJournal() const;
  // Removes one object behind the client's back; true on success.
  bool RemoveObject(const std::string& ref) const;

 private:
  Simulator() = default;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string cert_;
  std::string key_;
  std::string user_ = "admin";
  std::string password_ = "e2e-Secret-7";
};

// What one plugin-host run left behind.
struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;  // the plugin's output as the host filed it (this run's part)
};

// A run's status, output, errors and plugin log, for a failed expectation.
std::string Describe(const HostRun& r);

// Fixture: a simulator and a working directory with config, state and log.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes config.json: the provider block pointing at the simulator and
  // `resources` as the "resource" member ({TYPE: {NAME: {...}}}).
  void WriteConfig(const nlohmann::json& resources);
  // plugin-host plan|apply|destroy with this fixture's config, state and log.
  HostRun Host(const std::string& command, const std::vector<std::string>& extra = {});
  // The command line and environment Host runs with (hostEnv included).
  std::vector<std::string> HostArgv(const std::string& command,
                                    const std::vector<std::string>& extra = {}) const;
  std::vector<std::string> HostEnvironment() const;
  // This run's part of the plugin's log; the next call starts after it.
  std::string NewLog();
  // plugin-host show of this fixture's state.
  HostRun Show();

  // The state file as JSON (null when absent or unreadable).
  nlohmann::json State() const;
  // The state entry of TYPE.NAME, or null.
  nlohmann::json StateResource(const std::string& type, const std::string& name) const;

  // The provider block; tests may change it before WriteConfig.
  nlohmann::json provider;
  // A command Host() runs plugin-host under (its arguments follow), e.g. a
  // shell that sets a resource limit first; empty: none.
  std::vector<std::string> hostWrapper;
  // When false the plugin runs without SSL_CERT_FILE, so only the system's
  // roots apply and the simulator's certificate does not verify.
  bool trustSimulatorCert = true;
  // More variables for the host's environment (VELDMARK_LOG and the like).
  std::map<std::string, std::string> hostEnv;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Simulator> sim;

 private:
  size_t logOffset_ = 0;
};

}  // namespace testing_support

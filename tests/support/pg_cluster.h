// A throwaway PostgreSQL cluster for the tests of the PostgreSQL state
// backend: initdb and pg_ctl (as the postgres user when the tests run as
// root, since the server refuses to), in a temporary folder, listening on a
// Unix socket there only. One per test binary, started at first use and
// stopped when the binary exits. A cluster that cannot be started is a
// failure of every test that asks for it, never a skip.
#pragma once

#include <string>

namespace testing_support {

class PgCluster {
 public:
  // The binary's cluster.
  static PgCluster& Shared();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty when it runs; else why it could not be started.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // A libpq connection string for `user` on the postgres database.
  std::string Conninfo(const std::string& user = "postgres") const;
  // The role that logs in with a password (scram-sha-256), and its password.
  static constexpr const char* kPasswordUser = "pw_user";
  static constexpr const char* kPassword = "s3cret-Pa55word";

  // Runs SQL as the superuser; its output (unaligned, tuples only), or
  // "ERROR: ..." when psql failed.
  std::string Sql(const std::string& sql) const;
  // A schema name no other test of the binary uses.
  std::string NewSchema();

  // Stops at once (as a crash would: -m immediate), and starts again.
  bool Stop();
  bool Start();

 private:
  PgCluster();
  std::string pgctl(const std::string& args) const;

  std::string bin_;  // the server's programs
  std::string dir_;  // the temporary folder: data/, the socket, the log
  std::string error_;
  int schemas_ = 0;
};

}  // namespace testing_support

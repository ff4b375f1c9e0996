// The PostgreSQL backend: a state in a schema of a database, one row per
// workspace, its changes as journal rows committed before they are reported,
// and a session advisory lock that the server drops with the session.
//
// Tables (made on first use, in one transaction under a transaction lock so
// that two hosts starting at once do not race; their version is kept in
// S.meta, and a newer one than this host knows is refused):
//   S.meta(name, value)                      "version" -> "1"
//   S.states(workspace, body, backup)        the last fold (state.h's text), the backup
//   S.journal(id, workspace, lines)          changes after the fold, in id order
//   S.locks(workspace, token, pid, host, username, started)  who holds the lock
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/mutex.h"
#include "host/state/state_backend.h"

namespace host {

class PgConnection;

// What chooses the PostgreSQL backend: a libpq connection string (empty: all
// from PGHOST, PGDATABASE, PGSERVICE...) and the schema of its tables.
struct PgSettings {
  std::string conninfo;
  std::string schema = "veldmark";
};

// The connection string as it may be shown: without a password (also one
// in a URI), "password=..." dropped. An unparsable one is shown as "(not a
// valid connection string)".
std::string RedactConninfo(const std::string& conninfo);
// The password the connection string holds, empty when none.
std::string ConninfoPassword(const std::string& conninfo);

class PgBackend final : public StateBackend {
 public:
  // Connects for the state of `workspace`.
  static absl::StatusOr<std::unique_ptr<PgBackend>> Open(const PgSettings& settings,
                                                         const std::string& workspace);
  ~PgBackend() override;

  std::string Describe() const override;
  absl::StatusOr<State> Load() override;
  // pg_try_advisory_lock on a key of schema and workspace; the holder's pid,
  // host, user and start time go to S.locks for the next run's message. A
  // lock lost with the connection is taken again on reconnecting only when
  // no other run held it meanwhile; else every write fails.
  absl::StatusOr<std::unique_ptr<HeldLock>> TryLock() override;
  BackendSizes Sizes() override;
  bool ChangesMayBeTorn() override { return false; }  // a transaction is whole or absent
  absl::Status Append(std::string_view lines) override;
  absl::Status Fold(const std::string& text, bool* replaced) override;
  absl::Status Backup() override;

  // The workspaces that hold a state, ordered.
  absl::StatusOr<std::vector<std::string>> Workspaces();
  // Makes `name` an empty workspace; AlreadyExists when it holds a state.
  absl::Status CreateWorkspace(const std::string& name);
  // Drops this backend's workspace, its state, changes, backup and lock row.
  absl::Status DropWorkspace();

 private:
  class Lock;
  PgBackend(std::unique_ptr<PgConnection> conn, std::string workspace);
  // Before a write: the connection is up and the lock ours.
  absl::Status writable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::vector<std::vector<std::optional<std::string>>>> exec(
      const std::string& sql, const std::vector<std::string>& params)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<State> loadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void unlock();

  mutable common::Mutex mu_;
  const std::unique_ptr<PgConnection> conn_ ABSL_PT_GUARDED_BY(mu_);
  const std::string workspace_;
  const std::string lockKey_;
  const std::string description_;  // Describe's, made once: it needs no lock
  bool locked_ ABSL_GUARDED_BY(mu_) = false;
  bool lockLost_ ABSL_GUARDED_BY(mu_) = false;        // taken by another run while disconnected
  uint64_t lockGeneration_ ABSL_GUARDED_BY(mu_) = 0;  // the connection's when it was locked
  std::string token_ ABSL_GUARDED_BY(mu_);            // this lock's, in S.locks
};

}  // namespace host

/*
 * Keeps one workspace's state in PostgreSQL as a whole body in S.states plus later changes in
 * S.journal, under a lock that belongs to the database session. A load parses the body and replays
 * the journal over it; Append adds to the journal, and Fold replaces the body and empties the
 * journal. Append, Fold, Backup and DropWorkspace go through writable first, which notices when
 * the session behind the lock has changed. The public calls that use the connection take mu_, so
 * exec, loadLocked and writable expect it to be held.
 */
#include "host/state/pg_backend.h"

#include <unistd.h>

#include <cstdlib>

#include "pg_connection.h"

namespace host {

namespace {

std::string thisHost() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string thisUser() {
  const char* u = ::getenv("USER");
  if (u && *u) return u;
  return "uid " + std::to_string(::getuid());
}

}  // namespace

// Holds a plain pointer, so the backend must outlive the lock. Destroying it releases the lock,
// also when the caller leaves early with an error.
class PgBackend::Lock final : public HeldLock {
 public:
  explicit Lock(PgBackend* b) : b_(b) {}
  ~Lock() override { b_->unlock(); }

 private:
  PgBackend* b_;
};

absl::StatusOr<std::unique_ptr<PgBackend>> PgBackend::Open(const PgSettings& settings,
                                                           const std::string& workspace) {
  absl::StatusOr<std::unique_ptr<PgConnection>> conn = PgConnection::Open(settings);
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<PgBackend>(new PgBackend(*std::move(conn), workspace));
}

// lockKey_ and description_ are built from conn_ and workspace_, so those must be declared before
// them in the class. Schema "public" and workspace "default" make a key ending in
// "public/default", so one workspace name in two schemas gives two keys.
PgBackend::PgBackend(std::unique_ptr<PgConnection> conn, std::string workspace)
    : conn_(std::move(conn)),
      workspace_(std::move(workspace)),
      lockKey_("veldmark-state:" + conn_->settings().schema + "/" + workspace_),
      description_(conn_->Describe() + ", workspace " + workspace_) {}

PgBackend::~PgBackend() = default;

std::string PgBackend::Describe() const { return description_; }

absl::StatusOr<std::vector<PgConnection::Row>> PgBackend::exec(
    const std::string& sql, const std::vector<std::string>& params) {
  // Under the lock, only in the session that holds it (writable() makes a
  // lost one again and takes the lock anew).
  return conn_->Exec(sql, params, !locked_);
}

absl::StatusOr<State> PgBackend::loadLocked() {
  // One snapshot for the fold and the changes after it.
  if (auto begun = exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}); !begun.ok())
    return begun.status();
  auto body = exec("SELECT body FROM S.states WHERE workspace = $1", {workspace_});
  auto lines =
      body.ok() ? exec("SELECT lines FROM S.journal WHERE workspace = $1 ORDER BY id", {workspace_})
                : body;
  exec(lines.ok() ? "COMMIT" : "ROLLBACK", {}).IgnoreError();
  if (!lines.ok()) return lines.status();
  State st;
  // No row, or a null body, leaves st as a default State, and the journal is replayed on that: a
  // workspace can have journal rows before its first fold.
  if (!body->empty() && (*body)[0][0]) {
    absl::StatusOr<State> parsed = ParseState(*(*body)[0][0]);
    if (!parsed.ok()) {
      return absl::DataLossError(
          Describe() + ": the state is not valid: " + std::string(parsed.status().message()));
    }
    st = *std::move(parsed);
  }
  std::string journal;
  for (const auto& row : *lines) journal += row[0].value_or("");
  if (absl::Status e = ReplayJournal(journal, Describe() + "'s journal", &st); !e.ok()) return e;
  return st;
}

absl::StatusOr<State> PgBackend::Load() {
  common::MutexLock lock(&mu_);
  return loadLocked();
}

absl::StatusOr<std::unique_ptr<HeldLock>> PgBackend::TryLock() {
  common::MutexLock lock(&mu_);
  // The try form answers "t" or "f" at once instead of blocking. The lock belongs to the session,
  // so the server frees it when the connection ends, and a killed run leaves only its S.locks row
  // behind.
  auto got = exec("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {lockKey_});
  if (!got.ok()) return got.status();
  if ((*got)[0][0] != "t") {
    auto holder = exec(
        "SELECT pid, host, username, to_char(started, 'YYYY-MM-DD HH24:MI:SS TZ') FROM S.locks "
        "WHERE workspace = $1",
        {workspace_});
    std::string who = "holder not recorded";
    if (holder.ok() && !holder->empty()) {
      const auto& r = (*holder)[0];
      who = "pid " + r[0].value_or("?") + " on " + r[1].value_or("?") + ", user " +
            r[2].value_or("?") + ", since " + r[3].value_or("?");
    }
    return absl::FailedPreconditionError("state is locked by another run (" + who + ")");
  }
  // A fresh token marks this holding. unlock deletes the row only if the token still matches, and
  // writable uses it to tell whether another run held the lock in between.
  token_ = NewLineage();
  auto noted = exec(
      "INSERT INTO S.locks VALUES ($1, $2, $3, $4, $5, now()) ON CONFLICT (workspace) DO UPDATE "
      "SET token = EXCLUDED.token, pid = EXCLUDED.pid, host = EXCLUDED.host, username = "
      "EXCLUDED.username, started = EXCLUDED.started",
      {workspace_, token_, std::to_string(::getpid()), thisHost(), thisUser()});
  if (!noted.ok()) {
    // Without its row the lock could not be checked after a reconnect, so it is given back rather
    // than kept.
    exec("SELECT pg_advisory_unlock(hashtextextended($1, 0))", {lockKey_}).IgnoreError();
    return noted.status();
  }
  locked_ = true;
  lockLost_ = false;
  lockGeneration_ = conn_->generation();
  return std::unique_ptr<HeldLock>(new Lock(this));
}

void PgBackend::unlock() {
  common::MutexLock lock(&mu_);
  if (!locked_) return;
  locked_ = false;
  // A lost connection took the lock with it; a new one holds none.
  if (!conn_->Connected(nullptr).ok() || conn_->generation() != lockGeneration_) return;
  // The row goes while the lock is still held, so no other run can be between taking the lock and
  // writing its own row.
  exec("DELETE FROM S.locks WHERE workspace = $1 AND token = $2", {workspace_, token_})
      .IgnoreError();
  exec("SELECT pg_advisory_unlock(hashtextextended($1, 0))", {lockKey_}).IgnoreError();
}

absl::Status PgBackend::writable() {
  // Once lost, the lock stays lost for writing until TryLock succeeds again, even if the other run
  // has finished: the state may have changed since it was loaded.
  if (lockLost_) {
    return absl::FailedPreconditionError(
        Describe() +
        ": the state's lock was lost with the connection and another run took it "
        "since; nothing more is written");
  }
  if (absl::Status e = conn_->Connected(nullptr); !e.ok()) return e;
  // Any statement may have made the connection again (a load, a size).
  if (!locked_ || conn_->generation() == lockGeneration_) return absl::OkStatus();
  // The session that held the lock is gone: take it again, and only if no
  // other run held it meanwhile (its row would carry another token).
  const uint64_t session = conn_->generation();
  auto got = exec("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {lockKey_});
  if (!got.ok()) return got.status();
  auto row = exec("SELECT token FROM S.locks WHERE workspace = $1", {workspace_});
  if (!row.ok()) return row.status();
  if (conn_->generation() != session) {
    return absl::UnavailableError(Describe() +
                                  ": the connection was lost again while the "
                                  "state's lock was taken again");
  }
  // A missing row counts as lost too, since a run that took the lock and released it has deleted
  // the row. For example, token A is noted, the connection drops, another run writes B and
  // unlocks: the lock is free, but no row with A is left.
  if ((*got)[0][0] != "t" || row->empty() || (*row)[0][0] != token_) {
    if ((*got)[0][0] == "t") {
      exec("SELECT pg_advisory_unlock(hashtextextended($1, 0))", {lockKey_}).IgnoreError();
    }
    lockLost_ = true;
    return writable();
  }
  lockGeneration_ = conn_->generation();
  return absl::OkStatus();
}

BackendSizes PgBackend::Sizes() {
  common::MutexLock lock(&mu_);
  auto sizes = exec(
      "SELECT coalesce((SELECT octet_length(body) FROM S.states WHERE workspace = $1), 0), "
      "coalesce((SELECT sum(octet_length(lines)) FROM S.journal WHERE workspace = $1), 0)",
      {workspace_});
  if (!sizes.ok() || sizes->empty()) return {};  // a fold then comes later; nothing is lost
  auto number = [](const std::optional<std::string>& v) {
    return v ? std::strtoull(v->c_str(), nullptr, 10) : 0;
  };
  return {number((*sizes)[0][0]), number((*sizes)[0][1])};
}

absl::Status PgBackend::Append(std::string_view lines) {
  common::MutexLock lock(&mu_);
  if (absl::Status e = writable(); !e.ok()) return e;
  // One commit: durable once it returns (synchronous_commit is on).
  return exec("INSERT INTO S.journal (workspace, lines) VALUES ($1, $2)",
              {workspace_, std::string(lines)})
      .status();
}

absl::Status PgBackend::Fold(const std::string& text, bool* replaced) {
  *replaced = false;
  common::MutexLock lock(&mu_);
  if (absl::Status e = writable(); !e.ok()) return e;
  // Both statements commit together. A new body beside the old journal would have changes replayed
  // that it already contains, and an emptied journal beside the old body would lose them.
  absl::Status done = conn_->Transaction(
      {
          {"INSERT INTO S.states (workspace, body) VALUES ($1, $2) ON CONFLICT (workspace) DO "
           "UPDATE SET body = EXCLUDED.body",
           {workspace_, text}},
          {"DELETE FROM S.journal WHERE workspace = $1", {workspace_}},
      },
      !locked_);
  *replaced = done.ok();
  return done;
}

absl::Status PgBackend::Backup() {
  common::MutexLock lock(&mu_);
  absl::Status err = writable();
  if (err.ok()) {
    // Takes the state as the database has it now, with the journal replayed, so the backup also
    // covers changes not yet folded.
    absl::StatusOr<State> before = loadLocked();
    err = before.status();
    if (err.ok()) {
      const std::string text = SerializeState(*before);
      err = exec(
                "INSERT INTO S.states (workspace, body, backup) VALUES ($1, $2, $2) ON CONFLICT "
                "(workspace) DO UPDATE SET backup = EXCLUDED.backup",
                {workspace_, text})
                .status();
    }
  }
  if (err.ok()) return err;
  std::string message = "the state's backup in " + Describe() + " was not written (" +
                        std::string(err.message()) + ")";
  // A failed backup must not leave an older one that passes for this run's, so the column is
  // cleared, and the message says whether that worked. The status code stays that of the first
  // error.
  absl::Status dropped =
      exec("UPDATE S.states SET backup = NULL WHERE workspace = $1", {workspace_}).status();
  if (dropped.ok()) {
    message += "; no backup is kept for this run";
  } else {
    message += "; and the older backup could not be removed (" + std::string(dropped.message()) +
               "): it is not the state before this run";
  }
  return absl::Status(err.code(), message);
}

absl::StatusOr<std::vector<std::string>> PgBackend::Workspaces() {
  common::MutexLock lock(&mu_);
  // A workspace may have rows in only one of the tables, so both are read; UNION drops the
  // duplicates.
  auto rows =
      exec("SELECT workspace FROM S.states UNION SELECT workspace FROM S.journal ORDER BY 1", {});
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r[0].value_or(""));
  return out;
}

absl::Status PgBackend::CreateWorkspace(const std::string& name) {
  State empty;
  empty.lineage = NewLineage();
  common::MutexLock lock(&mu_);
  // The existence test and the insert are one statement. A name already in S.journal or S.states
  // gives no returned row, which is reported as AlreadyExists.
  auto made = exec(
      "INSERT INTO S.states (workspace, body) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM "
      "S.journal WHERE workspace = $1) ON CONFLICT (workspace) DO NOTHING RETURNING workspace",
      {name, SerializeState(empty)});
  if (!made.ok()) return made.status();
  if (made->empty()) return absl::AlreadyExistsError("the workspace " + name + " exists already");
  return absl::OkStatus();
}

absl::Status PgBackend::DropWorkspace() {
  common::MutexLock lock(&mu_);
  if (absl::Status e = writable(); !e.ok()) return e;
  return conn_->Transaction(
      {
          {"DELETE FROM S.states WHERE workspace = $1", {workspace_}},
          {"DELETE FROM S.journal WHERE workspace = $1", {workspace_}},
      },
      !locked_);
}

}  // namespace host

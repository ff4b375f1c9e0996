// One libpq connection to the state's database, with the few statements the
// PostgreSQL backend runs. Not thread-safe: its owner serialises calls.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/state/pg_backend.h"
#include "pg_library.h"

namespace host {

class PgConnection {
 public:
  // Connects as settings says (libpq's environment and service files apply) and
  // makes the schema's tables on first use. Errors name the backend and the
  // fix, and never hold the password.
  static absl::StatusOr<std::unique_ptr<PgConnection>> Open(const PgSettings& settings);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A statement's rows, each a list of values (nullopt for NULL).
  using Row = std::vector<std::optional<std::string>>;
  // Runs sql with text parameters $1... The schema's tables are written
  // S.states etc., S standing for the quoted schema. When the connection was
  // lost it is made again first if mayReconnect (Unavailable if that
  // fails), else Unavailable at once: a write under a session lock must not
  // run in a session that does not hold it.
  absl::StatusOr<std::vector<Row>> Exec(const std::string& sql,
                                        const std::vector<std::string>& params = {},
                                        bool mayReconnect = true);
  // The statements in one transaction, in one session; Unavailable when its
  // outcome is not known (the connection broke).
  using Statement = std::pair<std::string, std::vector<std::string>>;
  absl::Status Transaction(const std::vector<Statement>& stmts, bool mayReconnect = true);
  // Makes the connection again when it was lost; `reconnected` tells
  // whether it did.
  absl::Status Connected(bool* reconnected);

  const PgSettings& settings() const { return settings_; }
  // Counts the connections made again: a session's advisory locks end with
  // it, so a holder compares this with the count when it locked.
  uint64_t generation() const { return generation_; }
  // "the PostgreSQL state backend (host=H dbname=D, schema S)".
  std::string Describe() const;

 private:
  PgConnection(const PgLibrary& pq, PGconn* conn, PgSettings settings)
      : pq_(pq), conn_(conn), settings_(std::move(settings)) {}
  absl::Status ensureTables();
  absl::Status reconnect();
  std::string withSchema(const std::string& sql) const;
  // An error of the server or the connection, said for this backend.
  absl::Status failure(const std::string& what, PGresult* res) const;

  const PgLibrary& pq_;
  PGconn* conn_;
  const PgSettings settings_;
  std::string quotedSchema_;
  uint64_t generation_ = 0;
};

// err's text with every occurrence of the password removed; libpq's own
// messages do not hold it, but nothing of it may reach a screen or log.
std::string WithoutPassword(const std::string& text, const std::string& password);

}  // namespace host

/*
 * Runs SQL for the state backend through a libpq loaded at run time, and turns failures into
 * statuses with advice, taking the connection string's password out of libpq's messages. Open
 * checks the settings, connects, quotes the schema and then makes or checks the tables. Exec
 * carries the statements: it fills in the schema, binds the parameters and copies the rows out. A
 * reconnect raises generation_, by which a caller learns that the old session's locks are gone,
 * and mayReconnect set to false keeps a statement from slipping into a new session.
 */
#include "pg_connection.h"

#include <cstring>

#include "pg_library.h"

namespace host {

namespace {

constexpr const char* kVersion = "1";

struct ResultDeleter {
  const PgLibrary* pq;
  void operator()(PGresult* r) const { pq->clear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConninfoDeleter {
  const PgLibrary* pq;
  void operator()(PQconninfoOption* o) const { pq->conninfoFree(o); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

// The string's options; null when it does not parse. libpq's own message is
// dropped: its text may quote the string, password and all.
Conninfo parseConninfo(const PgLibrary& pq, const std::string& conninfo) {
  char* err = nullptr;
  Conninfo opts(pq.conninfoParse(conninfo.c_str(), &err), ConninfoDeleter{&pq});
  if (err) pq.freemem(err);
  return opts;
}

// libpq's messages end in a line end and may hold several lines.
std::string oneLine(const std::string& text) {
  // Each run of blanks becomes one space and the ends are trimmed: "FATAL:  no\n  entry\n" gives
  // "FATAL: no entry".
  std::string out;
  for (char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A value of a connection string, quoted when it must be.
std::string conninfoValue(const std::string& v) {
  // An empty value needs quotes too, or nothing would mark it as a value. it's becomes 'it\'s'.
  if (!v.empty() && v.find_first_of(" '\\") == std::string::npos) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// libpq prints notices to stderr unless given another processor, such as those of CREATE TABLE IF
// NOT EXISTS for a table that is there.
void ignoreNotice(void*, const char*) {}

}  // namespace

std::string RedactConninfo(const std::string& conninfo) {
  if (conninfo.empty()) return "";
  absl::StatusOr<const PgLibrary*> pq = LoadPgLibrary();
  if (!pq.ok()) return "(a connection string, not read: libpq is missing)";
  Conninfo opts = parseConninfo(**pq, conninfo);
  if (!opts) return "(not a valid connection string)";
  std::string out;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val || std::strcmp(o->keyword, "password") == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::string(o->keyword) + "=" + conninfoValue(o->val);
  }
  return out;
}

std::string ConninfoPassword(const std::string& conninfo) {
  if (conninfo.empty()) return "";
  // Without libpq no connection is made, so no message of it is shown.
  absl::StatusOr<const PgLibrary*> pq = LoadPgLibrary();
  if (!pq.ok()) return "";
  Conninfo opts = parseConninfo(**pq, conninfo);
  if (!opts) return "";
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (o->val && std::strcmp(o->keyword, "password") == 0) return o->val;
  }
  return "";
}

std::string WithoutPassword(const std::string& text, const std::string& password) {
  // An empty search text matches everywhere, so the loop below would never end.
  if (password.empty()) return text;
  std::string out = text;
  for (size_t at = out.find(password); at != std::string::npos; at = out.find(password, at)) {
    out.replace(at, password.size(), "***");
    // Goes on after the stars. With the password "*", a search from the same place would find its
    // own replacement forever.
    at += 3;
  }
  return out;
}

absl::StatusOr<std::unique_ptr<PgConnection>> PgConnection::Open(const PgSettings& settings) {
  // PostgreSQL cuts identifiers at 63 bytes by default, so a longer name would come to mean a
  // different schema.
  if (settings.schema.empty() || settings.schema.size() > 63) {
    return absl::InvalidArgumentError(
        "the PostgreSQL state backend: the schema must be a name of 1 to 63 characters, not \"" +
        settings.schema + "\"");
  }
  absl::StatusOr<const PgLibrary*> loaded = LoadPgLibrary();
  if (!loaded.ok()) return loaded.status();
  const PgLibrary& pq = **loaded;
  // A connection string that does not parse is refused before anything is
  // sent (libpq's own message would quote it, password and all).
  if (!settings.conninfo.empty()) {
    if (!parseConninfo(pq, settings.conninfo)) {
      return absl::InvalidArgumentError(
          "the PostgreSQL state backend: the connection string is not valid (key=value ... or "
          "postgresql://...): fix it in --backend-config conninfo=... or the configuration's "
          "\"backend\" block");
    }
  }
  // Later keywords override what the expanded string sets; earlier ones are
  // defaults it may override. libpq's environment variables and service
  // files fill in the rest.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  // With expand_dbname set, a connection string given as dbname is taken apart into its options. A
  // null value makes libpq skip the keyword, so an empty conninfo sets nothing here but the first
  // two.
  const char* values[] = {"10", "plugin-host",
                          settings.conninfo.empty() ? nullptr : settings.conninfo.c_str(), nullptr};
  PGconn* conn = pq.connectdbParams(keys, values, /*expand_dbname=*/1);
  if (conn == nullptr)
    return absl::ResourceExhaustedError("the PostgreSQL state backend: out of memory");
  // The object owns conn from here on, so the returns below close it through the destructor, and
  // Describe can be used in their messages.
  std::unique_ptr<PgConnection> c(new PgConnection(pq, conn, settings));
  pq.setNoticeProcessor(conn, ignoreNotice, nullptr);
  if (pq.status(conn) != CONNECTION_OK) {
    const std::string reason =
        oneLine(WithoutPassword(pq.errorMessage(conn), ConninfoPassword(settings.conninfo)));
    // Tells a login problem from an unreachable server: a password was asked for and missing, or
    // one was used and the connection still failed.
    if (pq.connectionNeedsPassword(conn) || pq.connectionUsedPassword(conn)) {
      return absl::UnauthenticatedError(
          c->Describe() + " refused the login: " + reason +
          ". Fix: check the user in the connection string and give its password in PGPASSWORD, "
          "a password file (~/.pgpass or PGPASSFILE) or a service file (PGSERVICEFILE)");
    }
    return absl::UnavailableError(
        c->Describe() + " cannot be reached: " + reason +
        ". Fix: check that the server runs and that the connection string (or PGHOST, PGPORT, "
        "PGDATABASE, PGUSER, PGSERVICE) names it, its database and a user it knows");
  }
  // Needs the open connection, whose encoding matters to the quoting. It must come before
  // ensureTables, as withSchema puts quotedSchema_ into the statements run there.
  char* quoted = pq.escapeIdentifier(conn, settings.schema.c_str(), settings.schema.size());
  if (quoted == nullptr) return c->failure("cannot quote the schema", nullptr);
  c->quotedSchema_ = quoted;
  pq.freemem(quoted);
  if (absl::Status e = c->ensureTables(); !e.ok()) return e;
  return c;
}

PgConnection::~PgConnection() { pq_.finish(conn_); }

std::string PgConnection::Describe() const {
  const std::string shown = RedactConninfo(settings_.conninfo);
  return "the PostgreSQL state backend (" + (shown.empty() ? "from PG* variables" : shown) +
         ", schema " + settings_.schema + ")";
}

// Replaces S. only at the start of the text or after a space or an opening parenthesis: with the
// schema app, FROM S.states becomes FROM "app".states. A new statement must therefore put one of
// these before the table name. Parameter values do not pass through here, so data that holds "S."
// is left as it is.
std::string PgConnection::withSchema(const std::string& sql) const {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql.compare(i, 2, "S.") == 0 && (i == 0 || sql[i - 1] == ' ' || sql[i - 1] == '(')) {
      out += quotedSchema_ + ".";
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

absl::Status PgConnection::failure(const std::string& what, PGresult* res) const {
  const char* state = res ? pq_.resultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // An empty code covers a null res as well as a failure that libpq reports itself. Both end as
  // UnavailableError below, as do codes starting with 08 or 57P, even while libpq still counts the
  // connection as up.
  const std::string code = state ? state : "";
  std::string reason = res ? pq_.resultErrorMessage(res) : "";
  if (reason.empty()) reason = pq_.errorMessage(conn_);
  reason = oneLine(WithoutPassword(reason, ConninfoPassword(settings_.conninfo)));
  // No code from the server: libpq's own failure, of the connection.
  if (pq_.status(conn_) != CONNECTION_OK || code.empty() || code.rfind("08", 0) == 0 ||
      code.rfind("57P", 0) == 0) {
    return absl::UnavailableError(Describe() + ": " + what + ": the connection was lost (" +
                                  reason + ")");
  }
  if (code == "42501") {
    return absl::PermissionDeniedError(
        Describe() + ": " + what + ": " + reason + ". Fix: grant the user USAGE on the schema " +
        settings_.schema +
        " and SELECT, INSERT, UPDATE, DELETE on its tables (and CREATE on it, or on the "
        "database, for the first run), or name a schema it may use");
  }
  return absl::InternalError(Describe() + ": " + what + ": " + reason);
}

absl::Status PgConnection::reconnect() {
  // PQreset connects again with the parameters of the first connection, and conn_ stays the same
  // pointer.
  pq_.reset(conn_);
  ++generation_;  // whatever the session held is gone, even if this attempt fails
  if (pq_.status(conn_) != CONNECTION_OK) {
    return absl::UnavailableError(
        Describe() + ": the connection was lost and cannot be made again: " +
        oneLine(WithoutPassword(pq_.errorMessage(conn_), ConninfoPassword(settings_.conninfo))));
  }
  return absl::OkStatus();
}

absl::Status PgConnection::Connected(bool* reconnected) {
  if (reconnected) *reconnected = false;
  // Reads what libpq last knew and sends nothing, so a connection that broke unnoticed passes here
  // and shows up as a failed statement. Exec does not repeat that statement; a later call may
  // reconnect.
  if (pq_.status(conn_) == CONNECTION_OK) return absl::OkStatus();
  if (absl::Status e = reconnect(); !e.ok()) return e;
  if (reconnected) *reconnected = true;
  return absl::OkStatus();
}

absl::StatusOr<std::vector<PgConnection::Row>> PgConnection::Exec(
    const std::string& sql, const std::vector<std::string>& params, bool mayReconnect) {
  if (!mayReconnect && pq_.status(conn_) != CONNECTION_OK) {
    return absl::UnavailableError(Describe() + ": the connection was lost");
  }
  if (absl::Status e = Connected(nullptr); !e.ok()) return e;
  std::vector<const char*> values;
  values.reserve(params.size());
  // The pointers refer to params, which outlives the call. An empty string is sent as an empty
  // string; SQL null cannot be passed this way.
  for (const std::string& p : params) values.push_back(p.c_str());
  const std::string text = withSchema(sql);
  Result res(pq_.execParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0),
             ResultDeleter{&pq_});
  const ExecStatusType st = res ? pq_.resultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    return failure("a statement failed", res.get());
  std::vector<Row> rows;
  for (int r = 0; r < pq_.ntuples(res.get()); ++r) {
    Row row;
    for (int f = 0; f < pq_.nfields(res.get()); ++f) {
      // getvalue gives an empty string for null as well, so null must be asked for first; callers
      // get nullopt and can tell the two apart.
      if (pq_.getisnull(res.get(), r, f)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(pq_.getvalue(res.get(), r, f),
                                     static_cast<size_t>(pq_.getlength(res.get(), r, f))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

absl::Status PgConnection::Transaction(const std::vector<Statement>& stmts, bool mayReconnect) {
  // Only BEGIN may reconnect, since no work of this transaction can be lost before it.
  if (absl::StatusOr<std::vector<Row>> begun = Exec("BEGIN", {}, mayReconnect); !begun.ok())
    return begun.status();
  for (const auto& [sql, params] : stmts) {
    // Never in another session than the one that began.
    absl::StatusOr<std::vector<Row>> done = Exec(sql, params, false);
    if (!done.ok()) {
      // With the connection gone there is nothing to send: the server drops the open transaction
      // together with its session.
      if (pq_.status(conn_) == CONNECTION_OK)
        Result(pq_.exec(conn_, "ROLLBACK"), ResultDeleter{&pq_});
      return done.status();
    }
  }
  absl::StatusOr<std::vector<Row>> committed = Exec("COMMIT", {}, false);
  return committed.status();
}

absl::Status PgConnection::ensureTables() {
  // Existing tables of this version need no privilege beyond using them.
  absl::StatusOr<std::vector<Row>> have =
      Exec("SELECT to_regclass($1) IS NOT NULL", {quotedSchema_ + ".meta"});
  if (!have.ok()) return have.status();
  if ((*have)[0][0] != "t") {
    // One transaction, so a failure halfway leaves no partial set of tables, and its end releases
    // the advisory lock. IF NOT EXISTS and DO NOTHING let a second host run the same list after
    // its wait without changing what the first one made.
    absl::Status made = Transaction({
        // Two hosts starting at once: the second waits, then finds them.
        {"SELECT pg_advisory_xact_lock(hashtextextended('veldmark-schema:' || $1, 0))",
         {settings_.schema}},
        {"CREATE SCHEMA IF NOT EXISTS " + quotedSchema_, {}},
        {"CREATE TABLE IF NOT EXISTS S.meta (name text PRIMARY KEY, value text NOT NULL)", {}},
        {"CREATE TABLE IF NOT EXISTS S.states (workspace text PRIMARY KEY, body text NOT NULL, "
         "backup text)",
         {}},
        {"CREATE TABLE IF NOT EXISTS S.journal (id bigserial PRIMARY KEY, workspace text NOT "
         "NULL, lines text NOT NULL)",
         {}},
        {"CREATE INDEX IF NOT EXISTS journal_workspace ON S.journal (workspace, id)", {}},
        {"CREATE TABLE IF NOT EXISTS S.locks (workspace text PRIMARY KEY, token text NOT NULL, "
         "pid bigint, host text, username text, started timestamptz)",
         {}},
        {"INSERT INTO S.meta VALUES ('version', $1) ON CONFLICT (name) DO NOTHING", {kVersion}},
    });
    if (!made.ok()) return made;
  }
  absl::StatusOr<std::vector<Row>> version =
      Exec("SELECT value FROM S.meta WHERE name = 'version'");
  if (!version.ok()) return version.status();
  // A missing version row becomes "", which differs from kVersion, so such tables are refused
  // rather than taken for version 1.
  const std::string v = version->empty() || !(*version)[0][0] ? "" : *(*version)[0][0];
  // Later versions migrate from each older one here; version 1 is the first.
  if (v != kVersion) {
    return absl::FailedPreconditionError(Describe() + " holds tables of version \"" + v +
                                         "\", which this host does not know (it "
                                         "knows " +
                                         kVersion +
                                         "): use a plugin-host that does, or another schema");
  }
  return absl::OkStatus();
}

}  // namespace host

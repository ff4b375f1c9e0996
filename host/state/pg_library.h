// libpq, loaded the first time the PostgreSQL backend needs it: a run on the
// local state file then maps neither it nor the twenty libraries it brings
// (Kerberos, LDAP, GnuTLS, ...), whose loading every start would pay for in
// time and resident memory.
#pragma once

#include <libpq-fe.h>

#include "absl/status/statusor.h"

namespace host {

// libpq's functions the backend calls, each as libpq declares it.
struct PgLibrary {
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQconnectionNeedsPassword) connectionNeedsPassword;
  decltype(&::PQconnectionUsedPassword) connectionUsedPassword;
  decltype(&::PQescapeIdentifier) escapeIdentifier;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQfinish) finish;
  decltype(&::PQreset) reset;
  decltype(&::PQexec) exec;
  decltype(&::PQexecParams) execParams;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQclear) clear;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
};

// The library, loaded on the first call and kept for the life of the
// process; FailedPrecondition naming the package when it cannot be loaded.
// Thread-safe.
absl::StatusOr<const PgLibrary*> LoadPgLibrary();

}  // namespace host

/*
 * Opens libpq at run time and gathers the addresses of its functions in one PgLibrary table.
 * LoadPgLibrary runs load once; load opens the library and has find look up each table member by
 * its exported name. The first failure's reason travels through `why` into the returned status, so
 * a caller gets either a full table or an error, never a partly filled one.
 */
#include "pg_library.h"

#include <dlfcn.h>

#include <string>

namespace host {

namespace {

constexpr const char* kSoname = "libpq.so.5";

// Fills `fn` with libpq's `name`; false (with the loader's reason) when it
// is missing.
template <class Fn>
bool find(void* handle, const char* name, Fn* fn, std::string* why) {
  // Clears an error left by an earlier call, so the dlerror below can only speak of this lookup.
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char* e = dlerror();
    *why = e ? e : std::string(name) + " not found";
    return false;
  }
  *fn = reinterpret_cast<Fn>(sym);
  return true;
}

absl::StatusOr<PgLibrary> load() {
  // Never closed: connections may live until the process ends.
  void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  std::string why;
  if (h == nullptr) {
    const char* e = dlerror();
    why = e ? e : "cannot be loaded";
  }
  PgLibrary lib{};
  // The chain stops at the first failure, so `why` keeps that one reason; with a null h no lookup
  // runs and dlopen's reason stands.
  const bool ok =
      h != nullptr && find(h, "PQconnectdbParams", &lib.connectdbParams, &why) &&
      find(h, "PQsetNoticeProcessor", &lib.setNoticeProcessor, &why) &&
      find(h, "PQstatus", &lib.status, &why) &&
      find(h, "PQerrorMessage", &lib.errorMessage, &why) &&
      find(h, "PQconnectionNeedsPassword", &lib.connectionNeedsPassword, &why) &&
      find(h, "PQconnectionUsedPassword", &lib.connectionUsedPassword, &why) &&
      find(h, "PQescapeIdentifier", &lib.escapeIdentifier, &why) &&
      find(h, "PQfreemem", &lib.freemem, &why) && find(h, "PQfinish", &lib.finish, &why) &&
      find(h, "PQreset", &lib.reset, &why) && find(h, "PQexec", &lib.exec, &why) &&
      find(h, "PQexecParams", &lib.execParams, &why) &&
      find(h, "PQresultStatus", &lib.resultStatus, &why) &&
      find(h, "PQresultErrorField", &lib.resultErrorField, &why) &&
      find(h, "PQresultErrorMessage", &lib.resultErrorMessage, &why) &&
      find(h, "PQntuples", &lib.ntuples, &why) && find(h, "PQnfields", &lib.nfields, &why) &&
      find(h, "PQgetisnull", &lib.getisnull, &why) && find(h, "PQgetvalue", &lib.getvalue, &why) &&
      find(h, "PQgetlength", &lib.getlength, &why) && find(h, "PQclear", &lib.clear, &why) &&
      find(h, "PQconninfoParse", &lib.conninfoParse, &why) &&
      find(h, "PQconninfoFree", &lib.conninfoFree, &why);
  if (!ok) {
    return absl::FailedPreconditionError(
        "the PostgreSQL state backend needs libpq (" + std::string(kSoname) + ": " + why +
        "): install the package libpq5, or keep the state in a local file");
  }
  return lib;
}

}  // namespace

absl::StatusOr<const PgLibrary*> LoadPgLibrary() {
  // A failure is kept too: installing libpq while the process runs changes nothing until it
  // restarts.
  static const absl::StatusOr<PgLibrary> loaded = load();
  if (!loaded.ok()) return loaded.status();
  return &*loaded;
}

}  // namespace host

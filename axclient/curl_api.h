// libcurl, loaded on first use.
//
// The plugin process starts for every host command, and most of them never
// talk to the appliance. libcurl and the two dozen libraries it pulls in
// (TLS, Kerberos, LDAP, SSH, compression, IDN) would make every start map and
// relocate them, so the executables do not link it: the first requestor or
// request builder that needs it loads libcurl.so.4 with dlopen and resolves
// the few functions the transport uses into one table. The curl headers are
// still used for types and constants.
#pragma once

#include <curl/curl.h>

#include <utility>

#include "axclient/error.h"

namespace axclient {

// The libcurl functions axclient uses. Filled once, then only read.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  curl_version_info_data* (*version_info)(CURLversion);

  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);

  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);

  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);

  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
};

// The process-wide table: loads libcurl.so.4 and runs curl_global_init the
// first time (thread-safe, once). On failure the table is null and the error
// names the library and the loader's message; every later call returns the
// same error. Never aborts.
std::pair<const CurlApi*, absl::Status> Curl();

// The table after a successful Curl() that happened before this call (in
// this thread or one synchronised with it): for code that only runs once a
// handle exists.
const CurlApi& LoadedCurl();

// Loads the named library and resolves the table from it, without caching and
// without curl_global_init. The handle stays open for the life of the process
// on success and is closed on failure. Curl() is this with "libcurl.so.4".
std::pair<CurlApi, absl::Status> LoadCurlApi(const char* library);

// Test hook: the library Curl() loads, when called before its first use.
void SetCurlLibraryForTesting(const char* library);

}  // namespace axclient

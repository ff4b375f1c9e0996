/*
 * Opens libcurl at run time and gathers the addresses of its functions in a CurlApi table.
 * LoadCurlApi fills a fresh table and returns it by value; Curl does this once per process,
 * initialises libcurl through the result and only then publishes it in loadedApi. LoadedCurl hands
 * that table out unchecked, with null slots until Curl has succeeded.
 */
#include "axclient/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace axclient {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";
const char* libraryName = kLibcurl;
CurlApi loadedApi{};

// One entry per table slot: the symbol and where its address goes.
template <typename Fn>
bool resolve(void* lib, const char* symbol, Fn& slot, std::string& missing) {
  void* p = dlsym(lib, symbol);
  if (p == nullptr) {
    if (missing.empty()) {
      // dlerror clears its message once read, so it is taken right after the failed dlsym, and
      // only for the first missing symbol.
      const char* why = dlerror();
      missing = why != nullptr ? why : symbol;
    }
    return false;
  }
  // Nothing checks the signature here, so the slot's declaration in CurlApi must match libcurl's.
  slot = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

std::pair<CurlApi, absl::Status> LoadCurlApi(const char* library) {
  CurlApi api{};
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return {api, absl::UnavailableError(std::string("cannot load ") + library + ": " +
                                        (why != nullptr ? why : "unknown error"))};
  }
  std::string missing;
  bool ok = true;
  // No short circuit: every symbol is tried, yet with curl_url and curl_url_set both absent the
  // error quotes curl_url alone.
  ok &= resolve(lib, "curl_global_init", api.global_init, missing);
  ok &= resolve(lib, "curl_version_info", api.version_info, missing);
  ok &= resolve(lib, "curl_easy_init", api.easy_init, missing);
  ok &= resolve(lib, "curl_easy_setopt", api.easy_setopt, missing);
  ok &= resolve(lib, "curl_easy_perform", api.easy_perform, missing);
  ok &= resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
  ok &= resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
  ok &= resolve(lib, "curl_easy_strerror", api.easy_strerror, missing);
  ok &= resolve(lib, "curl_share_init", api.share_init, missing);
  ok &= resolve(lib, "curl_share_setopt", api.share_setopt, missing);
  ok &= resolve(lib, "curl_share_cleanup", api.share_cleanup, missing);
  ok &= resolve(lib, "curl_slist_append", api.slist_append, missing);
  ok &= resolve(lib, "curl_slist_free_all", api.slist_free_all, missing);
  ok &= resolve(lib, "curl_url", api.url, missing);
  ok &= resolve(lib, "curl_url_set", api.url_set, missing);
  ok &= resolve(lib, "curl_url_cleanup", api.url_cleanup, missing);
  ok &= resolve(lib, "curl_url_strerror", api.url_strerror, missing);
  if (!ok) {
    // Addresses already in api may dangle after this, so an empty table is returned instead.
    dlclose(lib);
    return {CurlApi{},
            absl::UnavailableError(std::string("cannot use ") + library + ": " + missing)};
  }
  return {api, absl::OkStatus()};
}

std::pair<const CurlApi*, absl::Status> Curl() {
  static std::once_flag once;
  static absl::Status err;
  static bool loaded = false;
  std::call_once(once, [] {
    auto [table, loadErr] = LoadCurlApi(libraryName);
    if (!loadErr.ok()) {
      // A normal return completes call_once, so the failure stays in err and the load is not tried
      // again.
      err = loadErr;
      return;
    }
    // Before any other libcurl call, as libcurl requires.
    if (CURLcode rc = table.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      err = absl::UnavailableError(std::string("cannot initialise ") + libraryName + ": " +
                                   table.easy_strerror(rc));
      return;
    }
    loadedApi = table;
    loaded = true;
  });
  if (!loaded) return {nullptr, err};
  return {&loadedApi, absl::OkStatus()};
}

const CurlApi& LoadedCurl() { return loadedApi; }

// Keeps the pointer, not a copy, so the string must stay alive until the first Curl() has run.
void SetCurlLibraryForTesting(const char* library) { libraryName = library; }

}  // namespace axclient

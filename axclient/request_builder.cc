// Request building: the URL with its escaped path and query, the JSON body
// and the headers of each generic operation.
#include "axclient/request_builder.h"

#include <curl/curl.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "axclient/logger.h"
#include "common/number.h"

namespace axclient {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Bytes that stay as they are in a path: the unreserved ones, the
// sub-delimiters, ":", "@" and "/", so references keep their readable form.
constexpr bool keptInPath(unsigned char c) {
  return isUnreserved(c) ||
         std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A lookup table of one of the predicates above.
struct ByteSet {
  bool has[256] = {};
  constexpr explicit ByteSet(bool (*pred)(unsigned char)) {
    for (int c = 0; c < 256; ++c) has[c] = pred(static_cast<unsigned char>(c));
  }
};
constexpr ByteSet kQueryKept(isUnreserved);
constexpr ByteSet kPathKept(keptInPath);

// Appends s with every byte outside `kept` written as %XX, or as "+" for a
// blank when blankAsPlus. Runs of kept bytes are copied at once.
void appendEscaped(std::string& out, std::string_view s, const ByteSet& kept, bool blankAsPlus) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kept.has[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (blankAsPlus && c == ' ') {
      out += '+';
    } else {
      const char pct[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(pct, 3);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Appends one query name or value, escaped: unreserved bytes stay, a blank
// becomes "+", everything else is %XX.
void appendQueryEscaped(std::string& out, std::string_view s) {
  appendEscaped(out, s, kQueryKept, true);
}

// Appends a path, escaped: "?", "%", "#", blanks and every byte that is not
// kept become %XX.
void appendPathEscaped(std::string& out, std::string_view s) {
  appendEscaped(out, s, kPathKept, false);
}

// RAII owner of a libcurl URL handle.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

// Checks that the URL text parses (a blank in the host fails), that the host
// text cannot split into user info, path, query or fragment (a host holding
// "@", "/", "?" or "#" would send the credentials or the request somewhere
// else), and that the port is a port number, for the same reason
// ("443@other:9502", "9502#").
absl::Status checkUrl(const std::string& url, const std::string& host, const std::string& port) {
  UrlHandle u;
  if (u.h == nullptr) return absl::ResourceExhaustedError("cannot parse URL: out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return absl::InvalidArgumentError("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  if (host.find_first_of("@/?#\\") != std::string::npos) {
    return absl::InvalidArgumentError("parse \"" + url + "\": invalid character in host name");
  }
  if (absl::Status err = CheckPort(port); !err.ok()) {
    return absl::InvalidArgumentError("parse \"" + url + "\": " + std::string(err.message()));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckPort(const std::string& port) {
  if (!common::ParseCount(port, 1, 65535)) {
    return absl::InvalidArgumentError("invalid port \"" + port +
                                      "\": a port is a decimal number from 1 to 65535");
  }
  return absl::OkStatus();
}

std::string MethodOf(RequestType t) {
  switch (t) {
    case RequestCreate:
      return "POST";
    case RequestGet:
      return "GET";
    case RequestDelete:
      return "DELETE";
    case RequestUpdate:
      return "PUT";
  }
  return "";
}

// ---- UlexRequestBuilder ----

void UlexRequestBuilder::Init(const axclient::HostConfig& cfg) {
  hostConfig = cfg;
  const std::string sample = BuildUrl(RequestDelete, "", "x", {}, QueryParams{});
  hostChecked = checkUrl(sample, cfg.Host, cfg.Port).ok();
  authValue = "Basic " + absl::Base64Escape(cfg.Username + ":" + cfg.Password);
}

std::string UlexRequestBuilder::BuildUrl(RequestType t, const std::string& objectType,
                                         const std::string& ref,
                                         const std::vector<std::string>& returnFields,
                                         QueryParams qp) const {
  const std::string& target = ref.empty() ? objectType : ref;
  size_t fieldsSize = 0;
  for (const std::string& f : returnFields) fieldsSize += f.size() + 3;
  // Room for the escapes of a typical reference; the string grows if needed.
  std::string url;
  url.reserve(32 + hostConfig.Host.size() + hostConfig.Port.size() + hostConfig.Version.size() +
              target.size() * 5 / 4 + fieldsSize);

  url += "https://";
  url += hostConfig.Host;
  url += ':';
  url += hostConfig.Port;
  url += '/';
  // The path "ulex/v<version>/<reference or object type>", escaped.
  appendPathEscaped(url, "ulex/v");
  appendPathEscaped(url, hostConfig.Version);
  appendPathEscaped(url, "/");
  appendPathEscaped(url, target);

  // Query members in ascending order of their names; reads only.
  if (t != RequestGet || (!qp.forceProxy && returnFields.empty())) return url;
  url += '?';
  if (qp.forceProxy) {
    appendQueryEscaped(url, "_proxy_search");
    url += '=';
    appendQueryEscaped(url, "GM");
  }
  if (!returnFields.empty()) {
    if (qp.forceProxy) url += '&';
    appendQueryEscaped(url, "_return_fields");
    url += '=';
    // The fields joined by "," and escaped as one value.
    for (size_t i = 0; i < returnFields.size(); ++i) {
      if (i > 0) appendQueryEscaped(url, ",");
      appendQueryEscaped(url, returnFields[i]);
    }
  }
  return url;
}

absl::StatusOr<std::string> UlexRequestBuilder::BuildBody(RequestType t,
                                                          const AXObject& obj) const {
  std::string objJson;
  try {
    objJson = obj.ToJson().dump();
  } catch (const std::exception& e) {
    std::string dumped;
    try {
      dumped = obj.ToJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
      dumped = "<" + obj.ObjectType() + ">";
    }
    Log(absl::StrCat("Cannot marshal object '", dumped, "': ", e.what()));
    return absl::InvalidArgumentError(
        absl::StrCat("cannot encode the ", obj.ObjectType(), " object as JSON: ", e.what()));
  }

  const EASearch* search = obj.EaSearch();
  if (t != RequestGet || search == nullptr || search->empty()) return objJson;

  std::string searchJson;
  try {
    searchJson = EASearchToJson(*search).dump();
  } catch (const std::exception& e) {
    Log(absl::StrCat("Cannot marshal EA Search attributes. '", e.what(), "'\n"));
    return absl::InvalidArgumentError(absl::StrCat("cannot encode the attribute search of the ",
                                                   obj.ObjectType(), " read as JSON: ", e.what()));
  }
  if (objJson == "{}") return searchJson;
  // Splice the two objects: the object's members first, then the conditions.
  if (objJson.size() < 2 || objJson.back() != '}' || searchJson.size() < 2) return objJson;
  objJson.back() = ',';
  objJson.append(searchJson, 1, std::string::npos);
  return objJson;
}

absl::StatusOr<HttpRequest> UlexRequestBuilder::BuildRequest(RequestType t, const AXObject* obj,
                                                             const std::string& ref,
                                                             QueryParams qp) const {
  static const std::string kNone;
  static const std::vector<std::string> kNoFields;
  const std::string& objectType = obj ? obj->ObjectType() : kNone;
  const std::vector<std::string>& returnFields = obj ? obj->ReturnFields() : kNoFields;

  HttpRequest req;
  req.url = BuildUrl(t, objectType, ref, returnFields, qp);
  if (obj) {
    // An object that cannot be encoded sends nothing: an empty body would
    // create an empty object, or turn a search into one without criteria.
    absl::StatusOr<std::string> body = BuildBody(t, *obj);
    if (!body.ok()) return body.status();
    req.body = *std::move(body);
  }
  req.method = MethodOf(t);

  // Far below libcurl's URL length limit, where only the host and port
  // decide whether the URL parses.
  constexpr size_t kCheckedUrlMax = 1 << 20;
  if (!hostChecked || req.url.size() >= kCheckedUrlMax) {
    if (absl::Status err = checkUrl(req.url, hostConfig.Host, hostConfig.Port); !err.ok()) {
      Log(absl::StrCat("err1: '", err.message(), "'"));
      return err;
    }
  }

  req.headers.reserve(2);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", authValue);
  return req;
}

}  // namespace axclient

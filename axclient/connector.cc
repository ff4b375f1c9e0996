// Request building, the Connector's generic operations and its connection
// check. The transport lives in transport.cc.
#include "axclient/connector.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "axclient/curl_api.h"
#include "axclient/logger.h"

namespace axclient {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Logs the pieces joined. Answers can be large and hold any byte, so they are
// joined here rather than passed through printf-style formatting.
void logJoined(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (std::string_view p : parts) line += p;
  Log(line);
}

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

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// RAII owner of a libcurl URL handle.
struct UrlHandle {
  CURLU* h = LoadedCurl().url();
  ~UrlHandle() { LoadedCurl().url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

// Checks that the URL text parses (a blank in the host fails), that the host
// text cannot split into user info, path, query or fragment (a host holding
// "@", "/", "?" or "#" would send the credentials or the request somewhere
// else), and that the port is a port number, for the same reason
// ("443@other:9502", "9502#").
Error checkUrl(const std::string& url, const std::string& host, const std::string& port) {
  if (auto [api, err] = Curl(); err) return err;
  UrlHandle u;
  if (u.h == nullptr) return Error("cannot parse URL: out of memory");
  CURLUcode rc = LoadedCurl().url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error("parse \"" + url + "\": " + LoadedCurl().url_strerror(rc));
  }
  if (host.find_first_of("@/?#\\") != std::string::npos) {
    return Error("parse \"" + url + "\": invalid character in host name");
  }
  if (Error err = CheckPort(port)) return Error("parse \"" + url + "\": " + err.message());
  return Error();
}

// Cuts a UTF-8 text at most max bytes long without splitting a character.
size_t utf8Cut(std::string_view s, size_t max) {
  size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return cut;
}

}  // namespace

std::string QuoteAnswer(std::string_view body) {
  if (body.size() <= kQuotedAnswerMax) return std::string(body);
  const size_t cut = utf8Cut(body, kQuotedAnswerMax);
  std::string out(body.substr(0, cut));
  out += "... [" + std::to_string(body.size() - cut) + " more bytes of the answer left out]";
  return out;
}

namespace {

// Decodes an answer that must be one JSON string (a reference).
std::pair<std::string, Error> decodeReference(const std::string& body) {
  auto [j, err] = ParseJson(body);
  if (err) return {"", err};
  if (!j.is_string()) {
    return {"", Error("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into a reference (a JSON string)")};
  }
  return {j.get<std::string>(), Error()};
}

// Decodes an answer (parsed already when `parsed` is given) into out; logs
// and returns the error when that fails.
Error decodeInto(const std::string& body, Decodable& out, const Json* parsed = nullptr) {
  Error err;
  if (parsed != nullptr) {
    err = out.DecodeJson(*parsed);
  } else {
    auto [j, parseErr] = ParseJson(body);
    err = parseErr ? parseErr : out.DecodeJson(j);
  }
  if (err) logJoined({"Cannot unmarshall '", QuoteAnswer(body), "', err: '", err.message(), "'\n"});
  return err;
}

// Whether the first answer of a read is an empty list; an answer that does
// not decode is logged and its error kept in decodeErr. The parsed answer is
// kept in parsed, so it is not parsed a second time.
bool isEmptyArray(const std::string& body, Error& decodeErr, std::optional<Json>& parsed) {
  auto [j, err] = ParseJson(body);
  if (err) {
    logJoined({"Cannot unmarshall to check empty value '", QuoteAnswer(body), "', err: '",
               err.message(), "'\n"});
    decodeErr = err;
    return false;
  }
  const bool empty = j.is_array() && j.empty();
  parsed = std::move(j);
  return empty;
}

}  // namespace

Error CheckPort(const std::string& port) {
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Error("invalid port \"" + port + "\": a port is a decimal number from 1 to 65535");
  }
  return Error();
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
  HostConfig = cfg;
  checkedHost.clear();
  checkedPort.clear();
  const std::string sample = BuildUrl(RequestDelete, "", "x", {}, QueryParams{});
  if (!checkUrl(sample, cfg.Host, cfg.Port)) {
    checkedHost = cfg.Host;
    checkedPort = cfg.Port;
  }
  authUser = cfg.Username;
  authPassword = cfg.Password;
  authValue = "Basic " + base64(cfg.Username + ":" + cfg.Password);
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
  url.reserve(32 + HostConfig.Host.size() + HostConfig.Port.size() + HostConfig.Version.size() +
              target.size() * 5 / 4 + fieldsSize);

  url += "https://";
  url += HostConfig.Host;
  url += ':';
  url += HostConfig.Port;
  url += '/';
  // The path "ulex/v<version>/<reference or object type>", escaped.
  appendPathEscaped(url, "ulex/v");
  appendPathEscaped(url, HostConfig.Version);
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

std::string UlexRequestBuilder::BuildBody(RequestType t, const AXObject& obj) const {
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
    logJoined({"Cannot marshal object '", dumped, "': ", e.what()});
    return "";
  }

  const EASearch* search = obj.EaSearch();
  if (t != RequestGet || search == nullptr || search->empty()) return objJson;

  std::string searchJson;
  try {
    searchJson = EASearchToJson(*search).dump();
  } catch (const std::exception& e) {
    logJoined({"Cannot marshal EA Search attributes. '", e.what(), "'\n"});
    return "";
  }
  if (objJson == "{}") return searchJson;
  // Splice the two objects: the object's members first, then the conditions.
  if (objJson.size() < 2 || objJson.back() != '}' || searchJson.size() < 2) return objJson;
  objJson.back() = ',';
  objJson.append(searchJson, 1, std::string::npos);
  return objJson;
}

std::pair<std::optional<HttpRequest>, Error> UlexRequestBuilder::BuildRequest(
    RequestType t, const AXObject* obj, const std::string& ref, QueryParams qp) const {
  static const std::string kNone;
  static const std::vector<std::string> kNoFields;
  const std::string& objectType = obj ? obj->ObjectType() : kNone;
  const std::vector<std::string>& returnFields = obj ? obj->ReturnFields() : kNoFields;

  HttpRequest req;
  req.url = BuildUrl(t, objectType, ref, returnFields, qp);
  if (obj) req.body = BuildBody(t, *obj);
  req.method = MethodOf(t);

  // Far below libcurl's URL length limit, where only the host and port
  // decide whether the URL parses.
  constexpr size_t kCheckedUrlMax = 1 << 20;
  const bool checked = !checkedHost.empty() && HostConfig.Host == checkedHost &&
                       HostConfig.Port == checkedPort && req.url.size() < kCheckedUrlMax;
  if (!checked) {
    if (Error err = checkUrl(req.url, HostConfig.Host, HostConfig.Port)) {
      logJoined({"err1: '", err.message(), "'"});
      return {std::nullopt, err};
    }
  }

  req.headers.reserve(2);
  req.headers.emplace_back("Content-Type", "application/json");
  if (HostConfig.Username == authUser && HostConfig.Password == authPassword &&
      !authValue.empty()) {
    req.headers.emplace_back("Authorization", authValue);
  } else {
    req.headers.emplace_back("Authorization",
                             "Basic " + base64(HostConfig.Username + ":" + HostConfig.Password));
  }
  return {std::move(req), Error()};
}

// ---- Connector ----

namespace {

// An answer with a status came back (as opposed to a failed exchange).
bool isStatusError(const Error& err) { return err.message().rfind("ULEX request error: ", 0) == 0; }

// The appliance refused the credentials. Not repeated: every refused attempt
// counts toward its lockout of the account.
bool isAuthRefused(const Error& err) {
  return err.message().rfind("ULEX request error: 401(", 0) == 0;
}

// "POST https://host:port/ulex/v2.7/record:a" without the query.
std::string requestLine(const HttpRequest& req) {
  return req.method + " " + req.url.substr(0, req.url.find('?'));
}

// A create that got no answer is not repeated: it may have taken effect, and
// its repeat would make a second object.
Error outcomeUnknown(const AXObject* obj, const std::string& ref, const HttpRequest& req,
                     const Error& err) {
  const std::string what = obj ? obj->ObjectType() : ref;
  return Error("the outcome of the request is unknown: " + requestLine(req) + " got no answer (" +
               err.message() + "); the " + what +
               " may have been created on the appliance: look for it there before applying "
               "again");
}

}  // namespace

std::pair<std::optional<std::string>, Error> Connector::makeRequest(RequestType t,
                                                                    const AXObject* obj,
                                                                    const std::string& ref,
                                                                    QueryParams qp) const {
  auto [req, err] = RequestBuilder->BuildRequest(t, obj, ref, qp);
  if (err) return {std::nullopt, err};
  auto [body, sendErr] = Requestor->SendRequest(*req);
  if (!sendErr) return {std::move(body), Error()};
  if (isAuthRefused(sendErr)) return {std::nullopt, sendErr};
  if (t == RequestCreate && sendErr.outcomeUnknown()) {
    return {std::nullopt, outcomeUnknown(obj, ref, *req, sendErr)};
  }

  qp.forceProxy = true;
  auto [again, againErr] = RequestBuilder->BuildRequest(t, obj, ref, qp);
  if (againErr) return {std::nullopt, againErr};
  auto second = Requestor->SendRequest(*again);
  if (t == RequestCreate && second.second.outcomeUnknown()) {
    return {std::nullopt, outcomeUnknown(obj, ref, *again, second.second)};
  }
  // A delete whose first answer was lost on the way (no status came back)
  // and whose repeat finds nothing took effect the first time: the object is
  // gone, as asked. Reporting a failure would keep it in the host's state,
  // where every later read of it fails.
  if (t == RequestDelete && second.second && !isStatusError(sendErr) &&
      second.second.message().rfind("ULEX request error: 404(", 0) == 0) {
    logJoined({"DeleteObject: ", ref, " was gone on the repeat after '", sendErr.message(),
               "'; taken as deleted\n"});
    return {Json(ref).dump(), Error()};
  }
  return second;
}

std::pair<std::string, Error> Connector::CreateObject(const AXObject& obj) const {
  auto [body, err] = makeRequest(RequestCreate, &obj, "", QueryParams{});
  if (err) {
    logJoined({"CreateObject request error: '", err.message(), "'\n"});
    return {"", err};
  }
  if (!body || body->empty()) return {"", Error()};
  auto [ref, decodeErr] = decodeReference(*body);
  if (decodeErr) {
    logJoined({"Cannot unmarshall '", QuoteAnswer(*body), "', err: '", decodeErr.message(), "'\n"});
    return {"", decodeErr};
  }
  return {ref, Error()};
}

Error Connector::GetObject(const AXObject& obj, const std::string& ref, Decodable& out) const {
  // The first exchange's own error is dropped: a failure shows as no body.
  auto [body, firstErr] = makeRequest(RequestGet, &obj, ref, QueryParams{});
  if (isAuthRefused(firstErr)) {
    logJoined({"GetObject request error: '", firstErr.message(), "'\n"});
    return firstErr;
  }

  Error err;
  bool fromSecondExchange = false;
  std::optional<Json> firstParsed;
  if (!body || isEmptyArray(*body, err, firstParsed)) {
    auto [second, secondErr] = makeRequest(RequestGet, &obj, ref, QueryParams{.forceProxy = true});
    body = std::move(second);
    err = secondErr;
    fromSecondExchange = true;
  }

  if (err) logJoined({"GetObject request error: '", err.message(), "'\n"});
  if (!body || body->empty()) return err;
  // A failed exchange that still read part of a body: the part is not
  // trusted, so out keeps its values.
  if (err && fromSecondExchange) return err;
  return decodeInto(*body, out, fromSecondExchange || !firstParsed ? nullptr : &*firstParsed);
}

std::pair<std::string, Error> Connector::UpdateObject(const AXObject& obj,
                                                      const std::string& ref) const {
  auto [body, err] = makeRequest(RequestUpdate, &obj, ref, QueryParams{});
  if (err) {
    logJoined({"Failed to update object ", obj.ObjectType(), ": ", err.message()});
    return {"", err};
  }
  const std::string text = body.value_or("");
  auto [updated, decodeErr] = decodeReference(text);
  if (decodeErr) {
    logJoined({"Cannot unmarshall update object response'", QuoteAnswer(text), "', err: '",
               decodeErr.message(), "'\n"});
    return {"", decodeErr};
  }
  return {updated, Error()};
}

std::pair<std::string, Error> Connector::DeleteObject(const std::string& ref) const {
  auto [body, err] = makeRequest(RequestDelete, nullptr, ref, QueryParams{});
  // The object is gone, which is what the delete asked for. Failing here
  // would keep it in the host's state, where no later delete could clear it
  // (after a destroy that was stopped between its delete and its state
  // write, for instance).
  if (err && err.message().rfind("ULEX request error: 404(", 0) == 0) {
    logJoined({"DeleteObject: ", ref, " was not found; taken as deleted\n"});
    return {ref, Error()};
  }
  if (err) {
    logJoined({"DeleteObject request error: '", err.message(), "'\n"});
    return {"", err};
  }
  const std::string text = body.value_or("");
  auto [deleted, decodeErr] = decodeReference(text);
  if (decodeErr) {
    logJoined({"Cannot unmarshall '", QuoteAnswer(text), "', err: '", decodeErr.message(), "'\n"});
    return {"", decodeErr};
  }
  return {deleted, Error()};
}

Error Connector::Logout() const {
  auto [body, err] = makeRequest(RequestCreate, nullptr, "logout", QueryParams{});
  (void)body;
  if (err) logJoined({"Logout request error: '", err.message(), "'\n"});
  return err;
}

// ---- Construction and the connection check ----

Error validateConnector(const Connector& c) {
  UserProfile profile = NewUserProfile(UserProfile{});
  ObjectList<UserProfile> profiles;
  Error err = c.GetObject(profile, "", profiles);
  if (err) logJoined({"Failed to connect to the Grid, err: ", err.message(), " \n"});
  return err;
}

std::function<Error(const Connector&)> connectorValidator = validateConnector;

std::pair<std::shared_ptr<Connector>, Error> NewConnector(
    const axclient::HostConfig& hostCfg, const axclient::TransportConfig& transportCfg,
    std::shared_ptr<HttpRequestBuilder> builder, std::shared_ptr<HttpRequestor> requestor) {
  auto c = std::make_shared<Connector>();
  c->HostConfig = hostCfg;
  c->TransportConfig = transportCfg;
  c->RequestBuilder = std::move(builder);
  c->Requestor = std::move(requestor);
  if (!c->RequestBuilder || !c->Requestor) {
    return {c, Error("NewConnector: a request builder and a requestor are required")};
  }
  c->RequestBuilder->Init(c->HostConfig);
  c->Requestor->Init(c->TransportConfig);
  if (!connectorValidator) return {c, Error()};
  return {c, connectorValidator(*c)};
}

Error getHTTPResponseError(int status, const std::string& statusText, const std::string& body) {
  std::string text = "ULEX request error: " + std::to_string(status) + "('" + statusText +
                     "')\nContents:\n" + QuoteAnswer(body) + "\n";
  Log(text);
  return Error(std::move(text));
}

}  // namespace axclient

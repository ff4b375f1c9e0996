// The Connector's generic operations, its retry rule and its connection
// check. Requests are built in request_builder.cc, sent in transport.cc.
#include "axclient/connector.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "axclient/json.h"
#include "axclient/logger.h"
#include "missing_reference.h"

namespace axclient {

namespace {

// Logs the pieces joined. Answers can be large and hold any byte, so they are
// joined here rather than passed through printf-style formatting.
void logJoined(std::initializer_list<absl::string_view> parts) {
  std::string line;
  for (absl::string_view p : parts) line.append(p.data(), p.size());
  Log(line);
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
absl::StatusOr<std::string> decodeReference(const std::string& body) {
  absl::StatusOr<Json> j = ParseJson(body);
  if (!j.ok()) return j.status();
  if (!j->is_string()) {
    return absl::InternalError("json: cannot unmarshal " + std::string(j->type_name()) +
                               " into a reference (a JSON string)");
  }
  return j->get<std::string>();
}

// Decodes an answer (parsed already when `parsed` is given) into out; logs
// and returns the error when that fails.
absl::Status decodeInto(const std::string& body, Decodable& out, const Json* parsed = nullptr) {
  absl::Status err;
  if (parsed != nullptr) {
    err = out.DecodeJson(*parsed);
  } else {
    absl::StatusOr<Json> j = ParseJson(body);
    err = j.ok() ? out.DecodeJson(*j) : j.status();
  }
  if (!err.ok())
    logJoined({"Cannot unmarshall '", QuoteAnswer(body), "', err: '", err.message(), "'\n"});
  return err;
}

// Whether the first answer of a read is an empty list; an answer that does
// not decode is logged and its error kept in decodeErr. The parsed answer is
// kept in parsed, so it is not parsed a second time.
bool isEmptyArray(const std::string& body, absl::Status& decodeErr, std::optional<Json>& parsed) {
  absl::StatusOr<Json> j = ParseJson(body);
  if (!j.ok()) {
    logJoined({"Cannot unmarshall to check empty value '", QuoteAnswer(body), "', err: '",
               j.status().message(), "'\n"});
    decodeErr = j.status();
    return false;
  }
  const bool empty = j->is_array() && j->empty();
  parsed = *std::move(j);
  return empty;
}

}  // namespace

// ---- Connector ----

namespace {

bool statusSucceeded(int status, std::string_view method) {
  return status == 200 || (status == 201 && method == "POST");
}

// "POST https://host:port/ulex/v2.7/record:a" without the query.
std::string requestLine(const HttpRequest& req) {
  return req.method + " " + req.url.substr(0, req.url.find('?'));
}

// A create that got no answer is not repeated: it may have taken effect, and
// its repeat would make a second object.
absl::Status outcomeUnknown(const AXObject* obj, const std::string& ref, const HttpRequest& req,
                            const absl::Status& err) {
  const std::string what = obj ? obj->ObjectType() : ref;
  return absl::UnknownError("the outcome of the request is unknown: " + requestLine(req) +
                            " got no answer (" + std::string(err.message()) + "); the " + what +
                            " may have been created on the appliance: look for it there before "
                            "applying again");
}

Answer sendOnce(const HttpRequestor& requestor, const HttpRequest& req) {
  return TakeResponse(requestor.SendRequest(req),
                      req.method.empty() ? std::string_view("GET") : req.method);
}

}  // namespace

Answer TakeResponse(HttpResponse resp, std::string_view method) {
  if (resp.status == 0) {
    if (resp.error.ok()) return {std::nullopt, absl::UnavailableError("no answer")};
    return {std::nullopt, std::move(resp.error)};
  }
  if (!statusSucceeded(resp.status, method)) {
    return {std::nullopt, getHTTPResponseError(resp.status, resp.statusText, resp.body), true};
  }
  return {std::move(resp.body), std::move(resp.error)};
}

Answer Connector::makeRequest(RequestType t, const AXObject* obj, const std::string& ref,
                              QueryParams qp) const {
  absl::StatusOr<HttpRequest> req = builder->BuildRequest(t, obj, ref, qp);
  if (!req.ok()) return {std::nullopt, req.status(), false, true};
  Answer first = sendOnce(*requestor, *req);
  const absl::Status& sendErr = first.status;
  if (sendErr.ok()) return first;
  // The appliance refused the credentials. Not repeated: every refused
  // attempt counts toward its lockout of the account.
  if (absl::IsUnauthenticated(sendErr)) return {std::nullopt, sendErr};
  if (t == RequestCreate && IsOutcomeUnknown(sendErr)) {
    return {std::nullopt, outcomeUnknown(obj, ref, *req, sendErr)};
  }

  qp.forceProxy = true;
  absl::StatusOr<HttpRequest> again = builder->BuildRequest(t, obj, ref, qp);
  if (!again.ok()) return {std::nullopt, again.status()};
  Answer second = sendOnce(*requestor, *again);
  if (t == RequestCreate && IsOutcomeUnknown(second.status)) {
    return {std::nullopt, outcomeUnknown(obj, ref, *again, second.status)};
  }
  // A delete whose first answer was lost on the way (no status came back)
  // and whose repeat finds nothing took effect the first time: the object is
  // gone, as asked. Reporting a failure would keep it in the host's state,
  // where every later read of it fails.
  if (t == RequestDelete && !first.refused && absl::IsNotFound(second.status)) {
    logJoined({"DeleteObject: ", ref, " was gone on the repeat after '", sendErr.message(),
               "'; taken as deleted\n"});
    return {Json(ref).dump(), absl::OkStatus()};
  }
  return second;
}

absl::StatusOr<std::string> Connector::CreateObject(const AXObject& obj) const {
  Answer a = makeRequest(RequestCreate, &obj, "", QueryParams{});
  if (!a.status.ok()) {
    logJoined({"CreateObject request error: '", a.status.message(), "'\n"});
    return a.status;
  }
  if (!a.body || a.body->empty()) return std::string();
  absl::StatusOr<std::string> ref = decodeReference(*a.body);
  if (!ref.ok()) {
    logJoined(
        {"Cannot unmarshall '", QuoteAnswer(*a.body), "', err: '", ref.status().message(), "'\n"});
  }
  return ref;
}

absl::Status Connector::GetObject(const AXObject& obj, const std::string& ref,
                                  Decodable& out) const {
  // The first exchange's own error is dropped: a failure shows as no body.
  Answer first = makeRequest(RequestGet, &obj, ref, QueryParams{});
  // Refused credentials are not repeated (lockouts); a request that could
  // not be built would fail the same way again.
  if (absl::IsUnauthenticated(first.status) || first.unsent) {
    logJoined({"GetObject request error: '", first.status.message(), "'\n"});
    return first.status;
  }

  std::optional<std::string> body = std::move(first.body);
  absl::Status err;
  bool fromSecondExchange = false;
  std::optional<Json> firstParsed;
  if (!body || isEmptyArray(*body, err, firstParsed)) {
    Answer second = makeRequest(RequestGet, &obj, ref, QueryParams{.forceProxy = true});
    body = std::move(second.body);
    err = std::move(second.status);
    fromSecondExchange = true;
  }

  if (!err.ok()) logJoined({"GetObject request error: '", err.message(), "'\n"});
  if (!body || body->empty()) return err;
  // A failed exchange that still read part of a body: the part is not
  // trusted, so out keeps its values.
  if (!err.ok() && fromSecondExchange) return err;
  return decodeInto(*body, out, fromSecondExchange || !firstParsed ? nullptr : &*firstParsed);
}

absl::StatusOr<std::string> Connector::UpdateObject(const AXObject& obj,
                                                    const std::string& ref) const {
  Answer a = makeRequest(RequestUpdate, &obj, ref, QueryParams{});
  if (!a.status.ok()) {
    logJoined({"Failed to update object ", obj.ObjectType(), ": ", a.status.message()});
    return a.status;
  }
  const std::string text = a.body.value_or("");
  absl::StatusOr<std::string> updated = decodeReference(text);
  if (!updated.ok()) {
    logJoined({"Cannot unmarshall update object response'", QuoteAnswer(text), "', err: '",
               updated.status().message(), "'\n"});
  }
  return updated;
}

absl::StatusOr<std::string> Connector::DeleteObject(const std::string& ref) const {
  Answer a = makeRequest(RequestDelete, nullptr, ref, QueryParams{});
  // The object is gone, which is what the delete asked for. Failing here
  // would keep it in the host's state, where no later delete could clear it
  // (after a destroy that was stopped between its delete and its state
  // write, for instance).
  if (absl::IsNotFound(a.status)) {
    logJoined({"DeleteObject: ", ref, " was not found; taken as deleted\n"});
    return ref;
  }
  if (!a.status.ok()) {
    logJoined({"DeleteObject request error: '", a.status.message(), "'\n"});
    return a.status;
  }
  const std::string text = a.body.value_or("");
  absl::StatusOr<std::string> deleted = decodeReference(text);
  if (!deleted.ok()) {
    logJoined(
        {"Cannot unmarshall '", QuoteAnswer(text), "', err: '", deleted.status().message(), "'\n"});
  }
  return deleted;
}

absl::StatusOr<std::string> Connector::SendBatch(const MultiRequest& batch) const {
  Answer a = makeRequest(RequestCreate, &batch, "", QueryParams{});
  if (!a.status.ok()) return a.status;
  return a.body.value_or("");
}

absl::Status Connector::Logout() const {
  Answer a = makeRequest(RequestCreate, nullptr, "logout", QueryParams{});
  if (!a.status.ok()) logJoined({"Logout request error: '", a.status.message(), "'\n"});
  return a.status;
}

// ---- Construction and the connection check ----

absl::Status validateConnector(const Connector& c) {
  UserProfile profile = NewUserProfile(UserProfile{});
  ObjectList<UserProfile> profiles;
  absl::Status err = c.GetObject(profile, "", profiles);
  if (!err.ok()) logJoined({"Failed to connect to the Grid, err: ", err.message(), " \n"});
  return err;
}

Connector::Connector(const axclient::HostConfig& host, const axclient::TransportConfig& transport,
                     std::shared_ptr<const HttpRequestBuilder> b,
                     std::shared_ptr<const HttpRequestor> r)
    : hostConfig(host),
      transportConfig(transport),
      builder(std::move(b)),
      requestor(std::move(r)) {}

NewConnectorResult NewConnector(const axclient::HostConfig& hostCfg,
                                const axclient::TransportConfig& transportCfg,
                                std::shared_ptr<HttpRequestBuilder> builder,
                                std::shared_ptr<HttpRequestor> requestor,
                                const ConnectionCheck& check) {
  if (!builder || !requestor) {
    return {nullptr, absl::InvalidArgumentError(
                         "NewConnector: a request builder and a requestor are required")};
  }
  builder->Init(hostCfg);
  requestor->Init(transportCfg);
  std::shared_ptr<Connector> c(
      new Connector(hostCfg, transportCfg, std::move(builder), std::move(requestor)));
  if (!check) return {c, absl::OkStatus()};
  absl::Status err = check(*c);
  return {std::move(c), std::move(err)};
}

namespace {

// The `text` member of an error document; empty for any other body.
std::string applianceText(const std::string& body) {
  absl::StatusOr<Json> doc = ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return "";
  auto it = doc->find("text");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

absl::Status refusal(int status, const std::string& text, const std::string& body) {
  switch (status) {
    case 404:
      // Only the appliance's own word makes an object gone: the host forgets
      // an object read as NotFound and counts its delete as done.
      if (isMissingReferenceAnswer(body)) return absl::NotFoundError(text);
      return absl::FailedPreconditionError(text);
    case 401:
      return absl::UnauthenticatedError(text);
    default:
      return absl::FailedPreconditionError(text);
  }
}

}  // namespace

absl::Status getHTTPResponseError(int status, const std::string& statusText,
                                  const std::string& body) {
  std::string text = "ULEX request error: " + std::to_string(status) + "('" + statusText +
                     "')\nContents:\n" + QuoteAnswer(body) + "\n";
  Log(text);
  absl::Status err = refusal(status, text, body);
  if (std::string said = applianceText(body); !said.empty()) {
    err.SetPayload(kApplianceTextPayload, absl::Cord(said));
  }
  return err;
}

}  // namespace axclient

// Request building: the appliance's host settings and the HTTP request of
// each generic operation (URL with its escaped path and query, headers with
// the basic authentication value, JSON body).
//
// Threading: Init once, then any number of threads may build requests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axclient/error.h"
#include "axclient/objects.h"

namespace axclient {

struct HostConfig {
  std::string Host;
  std::string Version;
  std::string Port;
  std::string Username;
  std::string Password;
};

struct QueryParams {
  bool forceProxy = false;
};

enum RequestType : int {
  RequestCreate = 0,
  RequestGet = 1,
  RequestDelete = 2,
  RequestUpdate = 3,
};

// An error unless port is decimal digits naming a port from 1 to 65535.
absl::Status CheckPort(const std::string& port);

// "POST", "GET", "DELETE", "PUT"; empty for any other value.
std::string MethodOf(RequestType t);

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::optional<std::string> body;                           // none: no body
};

class HttpRequestBuilder {
 public:
  virtual ~HttpRequestBuilder() = default;
  // The JSON body: the object's form, and for a read with attribute
  // conditions the conditions spliced after its members. InvalidArgument,
  // after logging, when either cannot be encoded (invalid UTF-8).
  virtual absl::StatusOr<std::string> BuildBody(RequestType t, const AXObject& obj) const = 0;
  // The request of one operation; the body's error, or the URL's (logged as
  // "err1: '...'"), when it cannot be built: then nothing is to be sent.
  virtual absl::StatusOr<HttpRequest> BuildRequest(RequestType t, const AXObject* obj,
                                                   const std::string& ref,
                                                   QueryParams qp) const = 0;
  virtual std::string BuildUrl(RequestType t, const std::string& objectType, const std::string& ref,
                               const std::vector<std::string>& returnFields,
                               QueryParams qp) const = 0;
  virtual void Init(const HostConfig& cfg) = 0;
};

class UlexRequestBuilder final : public HttpRequestBuilder {
 public:
  absl::StatusOr<std::string> BuildBody(RequestType t, const AXObject& obj) const override;
  absl::StatusOr<HttpRequest> BuildRequest(RequestType t, const AXObject* obj,
                                           const std::string& ref, QueryParams qp) const override;
  std::string BuildUrl(RequestType t, const std::string& objectType, const std::string& ref,
                       const std::vector<std::string>& returnFields, QueryParams qp) const override;
  void Init(const axclient::HostConfig& cfg) override;

 private:
  // Set by Init and only read afterwards, so concurrent BuildRequest calls
  // are safe.
  axclient::HostConfig hostConfig;
  // A URL's validity depends only on its host and port (the path and query
  // are escaped), so once Init found them sound no request parses its URL
  // again; with an unsound pair every request fails with its own URL.
  bool hostChecked = false;
  // The Authorization value, so base64 is not redone for every request.
  std::string authValue;
};

}  // namespace axclient

// The connector's answer handling: the input's first byte picks the
// operation and how the exchanges go, the rest is the answer body that the
// fake requestor hands back for CreateObject, GetObject, UpdateObject or
// DeleteObject.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "axclient/connector.h"
#include "axclient/objects.h"
#include "fuzz/fuzz_check.h"
#include "support/fake_requestor.h"

namespace {

using namespace axclient;
using testing_support::FakeAnswer;
using testing_support::FakeRequestor;

// The selector byte.
constexpr uint8_t kOperation = 0x03;   // create, get, update, delete
constexpr uint8_t kAsList = 0x04;      // get: decode into a list
constexpr uint8_t kFirstFails = 0x08;  // the first exchange fails without a body
constexpr uint8_t kPartial = 0x10;     // the body comes with a transport error
constexpr uint8_t kHostRecord = 0x20;  // get: a host record (nested records) instead of a network

HostConfig fuzzHost() { return HostConfig{"ambrix.test", "2.7", "443", "admin", "secret"}; }

// A reference operation's result: a reference only on success, and then
// exactly the JSON text of the answer; a failed exchange is never a success.
void checkReference(const absl::StatusOr<std::string>& result, const std::string& body,
                    bool failedExchange) {
  if (failedExchange) FUZZ_CHECK(!result.ok());
  if (!result.ok()) return;
  if (body.empty()) return;  // an empty create answer: no reference, no error
  absl::StatusOr<Json> j = ParseJson(body);
  FUZZ_CHECK(j.ok() && j->is_string() && j->get<std::string>() == *result);
}

template <class T>
void get(const Connector& c, bool asList) {
  T query;
  query.objectType = "network";
  if (asList) {
    ObjectList<T> out;
    (void)c.GetObject(query, "", out);
  } else {
    T out;
    (void)c.GetObject(query, "network/ZG5z:10.0.0.0/24/default", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto requestor = std::make_shared<FakeRequestor>();
  if (selector & kFirstFails) requestor->ThenFail("connection reset by peer");
  FakeAnswer answer = FakeAnswer::Ok(body);
  if (selector & kPartial) answer.error = "transfer closed with outstanding read data remaining";
  requestor->Then(answer);

  const std::shared_ptr<Connector> held = testing_support::ConnectorOver(fuzzHost(), requestor);
  const Connector& c = *held;

  Network net = NewNetwork(Network{});
  net.NetviewName = "default";
  net.Cidr = "10.0.0.0/24";
  const bool partial = (selector & kPartial) != 0;
  switch (selector & kOperation) {
    case 0: {
      checkReference(c.CreateObject(net), body, partial);
      break;
    }
    case 1:
      if (selector & kHostRecord) {
        get<HostRecord>(c, (selector & kAsList) != 0);
      } else {
        get<Network>(c, (selector & kAsList) != 0);
      }
      break;
    case 2: {
      checkReference(c.UpdateObject(net, "network/ZG5z:10.0.0.0/24/default"), body, partial);
      break;
    }
    case 3: {
      checkReference(c.DeleteObject("network/ZG5z:10.0.0.0/24/default"), body, partial);
      break;
    }
  }
  return 0;
}

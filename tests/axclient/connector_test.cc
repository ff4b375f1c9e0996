// Request building and the Connector's retry, status and decoding rules,
// driven by a scripted requestor that records every request.
#include "axclient/connector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/count.h"
#include "support/fake_requestor.h"
#include "support/status_macros.h"

namespace axclient {

namespace {

using testing_support::FakeRequestor;
using testing_support::HeaderOf;

// An object whose JSON form is whatever the test puts in it.
struct TestObject final : AXBase {
  Json json = Json::object();
  // Stays null until DecodeJson accepts an object, so is_null() after a call shows that no answer
  // was decoded into this one.
  Json decoded;
  Json ToJson() const override { return json; }
  absl::Status DecodeJson(const Json& j) override {
    // List elements that are not objects are refused here, as with the answer [1,2] in
    // BadAnswersEndInErrors; decoded then keeps its earlier value.
    if (!j.is_object()) return absl::UnavailableError("not an object");
    decoded = j;
    return absl::OkStatus();
  }
};

// The fields end up in the query of a read and the JSON in the body. eaSearch is left unset; tests
// that need a search assign it afterwards.
TestObject makeObject(std::string type, std::vector<std::string> fields,
                      Json json = Json::object()) {
  TestObject o;
  o.objectType = std::move(type);
  o.returnFields = std::move(fields);
  o.json = std::move(json);
  return o;
}

HostConfig testHost() { return HostConfig{"ambrix.test", "2.7", "443", "admin", "secret"}; }

using testing_support::CountOf;

// A test scripts answers on fake, calls conn and then checks sent(). Both members must refer to
// the same requestor: a test that needs a fresh script makes a new FakeRequestor and passes it to
// use(), since assigning fake alone would leave conn sending to the old one.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { use(std::make_shared<FakeRequestor>()); }
  // A Connector over requestor, which the test scripts from now on.
  void use(std::shared_ptr<FakeRequestor> requestor) {
    // The parameter holds its own reference, so use(fake) with the member itself works: moving the
    // pointer back leaves fake set for the line below.
    fake = std::move(requestor);
    conn = testing_support::ConnectorOver(testHost(), fake);
  }
  // Holds only what reached the requestor. A request that fails while it is being built does not
  // appear, which is how the tests show that nothing was sent.
  std::vector<HttpRequest> sent() const { return fake->Requests(); }

  std::shared_ptr<FakeRequestor> fake;
  std::shared_ptr<Connector> conn;
};

// ---- Request building ----

TEST(RequestBuilderTest, MethodOfEachRequestType) {
  EXPECT_EQ(MethodOf(RequestCreate), "POST");
  EXPECT_EQ(MethodOf(RequestGet), "GET");
  EXPECT_EQ(MethodOf(RequestDelete), "DELETE");
  EXPECT_EQ(MethodOf(RequestUpdate), "PUT");
  // A number that is none of the four types above gives an empty method instead of falling back on
  // one of them.
  EXPECT_EQ(MethodOf(static_cast<RequestType>(7)), "");
}

TEST(RequestBuilderTest, UrlPathQueryOrderAndEscaping) {
  struct Case {
    RequestType type;
    std::string objectType, ref;
    std::vector<std::string> fields;
    bool proxy;
    std::string want;
  };
  const std::string base = "https://ambrix.test:443/ulex/v2.7/";
  const std::vector<std::string> netFields = {"extattrs", "network", "network_view"};
  // The fields are joined with commas into one value and the comma itself is escaped, so three
  // names give extattrs%2Cnetwork%2Cnetwork_view. _proxy_search comes before _return_fields, and
  // an empty field list drops _return_fields altogether. Escaping works byte by byte: the two
  // UTF-8 bytes C3 A9 become %C3%A9, and a lone FF, which is not valid UTF-8, becomes %FF instead
  // of an error.
  const std::vector<Case> cases = {
      {RequestGet, "network", "", netFields, false,
       base + "network?_return_fields=extattrs%2Cnetwork%2Cnetwork_view"},
      {RequestGet, "network", "", netFields, true,
       base + "network?_proxy_search=GM&_return_fields=extattrs%2Cnetwork%2Cnetwork_view"},
      {RequestGet, "network", "", {}, true, base + "network?_proxy_search=GM"},
      {RequestGet, "network", "", {}, false, base + "network"},
      // Only reads have a query.
      {RequestCreate, "network", "", netFields, true, base + "network"},
      {RequestUpdate, "network", "network/ZG5z:10.0.0.0/24/default", netFields, true,
       base + "network/ZG5z:10.0.0.0/24/default"},
      {RequestDelete,
       "",
       "record:a/ZG5z:a.example.com/default",
       {},
       false,
       base + "record:a/ZG5z:a.example.com/default"},
      // The reference wins over the object type; its reserved bytes stay.
      {RequestGet,
       "network",
       "network/x$&+,;=@:y",
       {"name"},
       false,
       base + "network/x$&+,;=@:y?_return_fields=name"},
      // "?", "%", "#" and blanks in a path are escaped, upper-case hex.
      {RequestDelete, "", "a b?c%d#e\xC3\xA9", {}, false, base + "a%20b%3Fc%25d%23e%C3%A9"},
      {RequestDelete, "", "%x y", {}, false, base + "%25x%20y"},
      // Query values: blank -> "+", unreserved stay, others %XX.
      {RequestGet,
       "x",
       "",
       {"a b", "c-d_e.f~g", "h/i\xFF"},
       false,
       base + "x?_return_fields=a+b%2Cc-d_e.f~g%2Ch%2Fi%FF"},
      {RequestGet, "x", "", {" a", "\x01"}, false, base + "x?_return_fields=+a%2C%01"},
  };
  // One builder serves all cases, so anything BuildUrl kept from one call would spoil the URL of
  // the next.
  UlexRequestBuilder b;
  b.Init(testHost());
  for (const Case& c : cases) {
    EXPECT_EQ(b.BuildUrl(c.type, c.objectType, c.ref, c.fields, QueryParams{c.proxy}), c.want)
        << c.objectType << " " << c.ref;
  }
}

TEST(RequestBuilderTest, BodyMergesSearchConditionsOnlyForReads) {
  // The condition becomes the member "*Tenant ID":"t1", placed after the object's own members. On
  // a create or update the body is the data to store, so the condition has to stay out of it.
  auto search = std::make_shared<EASearch>(EASearch{{"Tenant ID", "t1"}});
  struct Case {
    RequestType type;
    Json json;
    bool withSearch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {RequestGet, Json::object(), false, "{}"},
      {RequestGet, Json::object(), true, R"({"*Tenant ID":"t1"})"},
      {RequestGet, Json{{"network_view", "default"}}, true,
       R"({"network_view":"default","*Tenant ID":"t1"})"},
      {RequestCreate, Json{{"network_view", "default"}}, true, R"({"network_view":"default"})"},
      {RequestUpdate, Json::object(), true, "{}"},
  };
  UlexRequestBuilder b;
  b.Init(testHost());
  for (const Case& c : cases) {
    TestObject o = makeObject("network", {}, c.json);
    if (c.withSearch) o.eaSearch = search;
    // A failed build turns into the text "<error>", which equals none of the expected bodies, so
    // it is reported as a mismatch.
    EXPECT_EQ(b.BuildBody(c.type, o).value_or("<error>"), c.want) << c.want;
  }
  // A search that is attached but has no conditions must act like no search and leave the object's
  // own members unchanged.
  TestObject emptySearch = makeObject("network", {}, Json{{"a", 1}});
  emptySearch.eaSearch = std::make_shared<EASearch>();
  EXPECT_EQ(b.BuildBody(RequestGet, emptySearch).value_or("<error>"), R"({"a":1})");
}

TEST(RequestBuilderTest, UnencodableObjectOrSearchFailsTheRequestAndLogs) {
  struct Case {
    std::string name;
    RequestType type;
    Json json;
    std::string badTenant;  // non-empty: an attribute condition with this value
    std::string logged, errorNames;
  };
  const std::vector<Case> cases = {
      {"object", RequestCreate, Json{{"name", "bad\xFF"}}, "", "Cannot marshal object '",
       "cannot encode the network object as JSON: "},
      {"object of a read", RequestGet, Json{{"name", "bad\xFF"}}, "", "Cannot marshal object '",
       "cannot encode the network object as JSON: "},
      {"search", RequestGet, Json{{"name", "ok"}}, "t\xFF",
       "Cannot marshal EA Search attributes. '",
       "cannot encode the attribute search of the network read as JSON: "},
  };
  UlexRequestBuilder b;
  b.Init(testHost());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestObject o = makeObject("network", {}, c.json);
    if (!c.badTenant.empty()) {
      o.eaSearch = std::make_shared<EASearch>(EASearch{{"Tenant ID", c.badTenant}});
    }
    testing::internal::CaptureStderr();
    absl::StatusOr<std::string> body = b.BuildBody(c.type, o);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(absl::IsInvalidArgument(body.status())) << body.status();
    EXPECT_EQ(std::string(body.status().message()).rfind(c.errorNames, 0), 0u) << body.status();
    EXPECT_EQ(CountOf(log, c.logged), 1) << log;

    testing::internal::CaptureStderr();
    absl::StatusOr<HttpRequest> req = b.BuildRequest(c.type, &o, "", QueryParams{});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(req.status(), body.status());
  }
}

TEST(RequestBuilderTest, HeadersAndBasicAuthentication) {
  struct Case {
    std::string user, password, want;
  };
  const std::vector<Case> cases = {
      {"admin", "secret", "Basic YWRtaW46c2VjcmV0"},
      {"", "", "Basic Og=="},
      {"u", "p:w", "Basic dTpwOnc="},
  };
  for (const Case& c : cases) {
    UlexRequestBuilder b;
    b.Init(HostConfig{"ambrix.test", "2.7", "443", c.user, c.password});
    ASSERT_OK_AND_ASSIGN(const HttpRequest req,
                         b.BuildRequest(RequestDelete, nullptr, "network/x", QueryParams{}));
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_FALSE(req.body.has_value());
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(HeaderOf(req, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(req, "Authorization"), c.want);
  }
}

TEST(RequestBuilderTest, UnparsableUrlFailsAndLogsErr1) {
  const std::vector<HostConfig> bad = {
      {"ambrix test", "2.7", "443", "admin", "secret"},                 // blank in the host
      {"ambrix.test", "2.7", "44x", "admin", "secret"},                 // port not numeric
      {"evil@ambrix.test", "2.7", "443", "admin", "secret"},            // would carry user info
      {"ambrix.test#x", "2.7", "443", "admin", "secret"},               // path lost in a fragment
      {"ambrix.test/x", "2.7", "443", "admin", "secret"},               // port taken into the path
      {"ambrix.test?x", "2.7", "443", "admin", "secret"},               // port taken into a query
      {"ambrix.test", "2.7", "443@127.0.0.1:9502", "admin", "secret"},  // another host
      {"ambrix.test", "2.7", "9502#", "admin", "secret"},               // a fragment
      {"ambrix.test", "2.7", "65536", "admin", "secret"},
  };
  for (const HostConfig& h : bad) {
    UlexRequestBuilder b;
    b.Init(h);
    testing::internal::CaptureStderr();
    const bool built = b.BuildRequest(RequestGet, nullptr, "network/x", QueryParams{}).ok();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(built) << h.Host << ":" << h.Port;
    EXPECT_EQ(CountOf(log, "err1: '"), 1) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    // Every request fails the same way, with its own URL in the message.
    const absl::Status again =
        b.BuildRequest(RequestGet, nullptr, "network/y", QueryParams{}).status();
    EXPECT_FALSE(again.ok());
    EXPECT_NE(again.message().find("network/y"), std::string::npos) << again.message();
  }
  // A second Init with a host that does not parse is not taken as the one
  // checked first.
  UlexRequestBuilder b;
  b.Init(testHost());
  b.Init(HostConfig{"ambrix test", "2.7", "443", "admin", "secret"});
  EXPECT_FALSE(b.BuildRequest(RequestGet, nullptr, "network/x", QueryParams{}).ok());
}

// ---- Connector operations ----

TEST_F(ConnectorTest, CreateWithUnparsableHostSendsNothing) {
  conn = testing_support::ConnectorOver(HostConfig{"ambrix test", "2.7", "443", "admin", "secret"},
                                        fake);
  TestObject o = makeObject("network", {"network"}, Json{{"network", "10.0.0.0/24"}});

  testing::internal::CaptureStderr();
  const absl::Status err = conn->CreateObject(o).status();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(CountOf(log, "err1: '"), 1) << log;
  EXPECT_NE(log.find("CreateObject request error: '" + std::string(err.message()) + "'\n"),
            std::string::npos);
}

TEST_F(ConnectorTest, UnencodableRequestsSendNothing) {
  NetworkView view = NewNetworkView(NetworkView{});
  // The FF byte makes the view impossible to encode, so the create has to fail before there is a
  // request to send.
  view.Name = "lab\xFF";
  testing::internal::CaptureStderr();
  absl::StatusOr<std::string> created = conn->CreateObject(view);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(absl::IsInvalidArgument(created.status())) << created.status();
  EXPECT_EQ(CountOf(log, "Cannot marshal object '"), 1) << log;
  EXPECT_EQ(CountOf(log, "CreateObject request error: '"), 1) << log;

  // A search whose tenant condition cannot be encoded is not widened to
  // every tenant's objects: it fails without a repeat.
  NetworkView search = NewNetworkView(NetworkView{});
  search.eaSearch = std::make_shared<EASearch>(EASearch{{"Tenant ID", "t1\xFF"}});
  ObjectList<NetworkView> found;
  testing::internal::CaptureStderr();
  absl::Status err = conn->GetObject(search, "", found);
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(absl::IsInvalidArgument(err)) << err;
  // A failing read can be sent up to four times; one line here shows that the body was built once
  // and the search then given up.
  EXPECT_EQ(CountOf(log, "Cannot marshal EA Search attributes. '"), 1) << log;
  EXPECT_EQ(CountOf(log, "GetObject request error: '"), 1) << log;
  EXPECT_TRUE(found.items.empty());

  // Covers both calls above: neither the create nor the search reached the requestor.
  EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectorTest, FailingReadIsSentFourTimes) {
  const std::string failure = "ULEX request error: 404('404 Not Found')\nContents:\nnot here\n";
  fake->ThenFail(failure);
  TestObject o = makeObject("network", {"network", "network_view"});

  testing::internal::CaptureStderr();
  absl::Status err = conn->GetObject(o, "network/ZG5z:10.0.0.0/24/default", o);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err.message(), failure);
  // Not the appliance's document for a missing reference: an ordinary failure.
  EXPECT_TRUE(absl::IsFailedPrecondition(err)) << err;
  const auto reqs = sent();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string url =
      "https://ambrix.test:443/ulex/v2.7/network/ZG5z:10.0.0.0/24/default"
      "?_return_fields=network%2Cnetwork_view";
  const std::string proxied =
      "https://ambrix.test:443/ulex/v2.7/network/ZG5z:10.0.0.0/24/default"
      "?_proxy_search=GM&_return_fields=network%2Cnetwork_view";
  EXPECT_EQ(reqs[0].url, url);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].url, proxied) << i;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "{}");  // a read by reference of an empty object
  }
  EXPECT_NE(log.find("GetObject request error: '" + failure + "'\n"), std::string::npos) << log;
  EXPECT_TRUE(o.decoded.is_null());
}

TEST_F(ConnectorTest, SearchWithEmptyAnswerIsRepeatedWithProxyFlag) {
  // An empty list is a successful answer, yet it makes the connector ask once more with the proxy
  // flag.
  fake->ThenOk("[]").ThenOk("[]");
  TestObject o = makeObject("network", {"network"});
  ObjectList<TestObject> out;
  // The list starts with one stale element, so the test also shows that an empty answer clears the
  // target.
  out.items.resize(1);
  EXPECT_TRUE((conn->GetObject(o, "", out)).ok());
  EXPECT_TRUE(out.items.empty());
  const auto reqs = sent();
  // Two sends, not the four of a failing read: the second empty list is accepted as the result,
  // and the call succeeds with no items.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url.find("_proxy_search"), std::string::npos);
  EXPECT_NE(reqs[1].url.find("?_proxy_search=GM&_return_fields=network"), std::string::npos);
}

TEST_F(ConnectorTest, SearchWithAnswerIsSentOnceAndDecoded) {
  // The member "extra" was not asked for and must not disturb decoding.
  fake->ThenOk(R"([{"network":"10.0.0.0/24","extra":1},{"network":"10.1.0.0/24"}])");
  TestObject o = makeObject("network", {"network"}, Json{{"network_view", "default"}});
  o.eaSearch = std::make_shared<EASearch>(EASearch{{"Tenant ID", "t1"}});
  ObjectList<TestObject> out;
  EXPECT_TRUE((conn->GetObject(o, "", out)).ok());
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[1].decoded["network"], "10.1.0.0/24");
  const auto reqs = sent();
  // A first answer that holds objects ends the search, so no request with the proxy flag follows.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"network_view":"default","*Tenant ID":"t1"})");
}

TEST_F(ConnectorTest, FirstAnswerThatIsNotJsonIsNotRepeated) {
  fake->ThenOk("<html>");
  TestObject o = makeObject("network", {});
  ObjectList<TestObject> out;
  testing::internal::CaptureStderr();
  absl::Status err = conn->GetObject(o, "", out);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.ok());
  // The exchange itself succeeded. A repeat is for failed sends and empty lists, and text that
  // cannot be parsed is neither.
  EXPECT_EQ(sent().size(), 1u);
  // The answer is examined twice, first to see whether it is empty and then to decode it. Both
  // steps log their failure, and GetObject adds its own line.
  EXPECT_NE(log.find("Cannot unmarshall to check empty value '<html>', err: '"), std::string::npos);
  EXPECT_NE(log.find("GetObject request error: '"), std::string::npos);
  EXPECT_NE(log.find("Cannot unmarshall '<html>', err: '"), std::string::npos);
}

TEST_F(ConnectorTest, FailingCreateIsSentTwiceWithTheSameBody) {
  fake->ThenFail("ULEX request error: 400('400 Bad Request')\nContents:\nno\n");
  TestObject o = makeObject("network", {"network"}, Json{{"network", "10.0.0.0/24"}});
  testing::internal::CaptureStderr();
  const absl::Status err = conn->CreateObject(o).status();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.ok());
  const auto reqs = sent();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://ambrix.test:443/ulex/v2.7/network");  // no query on creates
    EXPECT_EQ(r.body, R"({"network":"10.0.0.0/24"})");
  }
  EXPECT_EQ(CountOf(log, "CreateObject request error: '"), 1);
}

TEST_F(ConnectorTest, CreateWithoutAnAnswerIsNotRepeated) {
  // It may have taken effect: a repeat would make a second object.
  using testing_support::FakeAnswer;
  const std::string refused = "ULEX request error: 500('500 Internal Server Error')\nContents:\n\n";
  const std::string timedOut = "Operation timed out after 1000 milliseconds with 0 bytes received";
  struct Case {
    std::vector<FakeAnswer> answers;
    size_t sends;
  };
  const Case cases[] = {
      {{FakeAnswer::NoAnswer(timedOut)}, 1},
      {{FakeAnswer::Fail(refused), FakeAnswer::NoAnswer(timedOut)}, 2},
  };
  TestObject o = makeObject("record:a", {"name"}, Json{{"name", "a.example.com"}});
  for (const Case& c : cases) {
    fake = std::make_shared<FakeRequestor>();
    for (const FakeAnswer& a : c.answers) fake->Then(a);
    use(fake);
    testing::internal::CaptureStderr();
    const absl::Status err = conn->CreateObject(o).status();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent().size(), c.sends);
    EXPECT_EQ(err.message(),
              "the outcome of the request is unknown: POST "
              "https://ambrix.test:443/ulex/v2.7/record:a got no answer (" +
                  timedOut +
                  "); the record:a may have been created on the appliance: look for it there "
                  "before applying again");
    EXPECT_EQ(CountOf(log, "CreateObject request error: 'the outcome of the request is unknown"), 1)
        << log;
  }
  // A read or a delete without an answer is repeated as before.
  fake = std::make_shared<FakeRequestor>();
  fake->Then(FakeAnswer::NoAnswer(timedOut)).ThenOk(R"("record:a/ZG5z:a/default")");
  use(fake);
  EXPECT_TRUE(conn->DeleteObject("record:a/ZG5z:a/default").ok());
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ConnectorTest, ErrorsCarryTheirCodes) {
  using testing_support::FakeAnswer;
  TestObject o = makeObject("record:a", {"name"});
  struct Case {
    const char* what;
    FakeAnswer answer;
    std::function<absl::Status(const Connector&, TestObject&)> run;
    absl::StatusCode code;
  };
  auto read = [](const Connector& c, TestObject& obj) { return c.GetObject(obj, "r", obj); };
  auto create = [](const Connector& c, TestObject& obj) { return c.CreateObject(obj).status(); };
  const Case cases[] = {
      {"404, the appliance's missing reference",
       FakeAnswer::Fail("ULEX request error: 404('404 Not Found')\nContents:\n" +
                        std::string(testing_support::kMissingReferenceAnswer) + "\n"),
       read, absl::StatusCode::kNotFound},
      {"404 of another kind",
       FakeAnswer::Fail("ULEX request error: 404('404 Not Found')\nContents:\nx\n"), read,
       absl::StatusCode::kFailedPrecondition},
      {"401", FakeAnswer::Fail("ULEX request error: 401('401 Unauthorized')\nContents:\nx\n"), read,
       absl::StatusCode::kUnauthenticated},
      {"other status", FakeAnswer::Fail("ULEX request error: 400('400 Bad')\nContents:\nx\n"), read,
       absl::StatusCode::kFailedPrecondition},
      {"exchange failed", FakeAnswer::Fail("connection refused"), read,
       absl::StatusCode::kUnavailable},
      {"answer does not decode", FakeAnswer::Ok("[1,"), read, absl::StatusCode::kInternal},
      {"create without an answer", FakeAnswer::NoAnswer("timed out"), create,
       absl::StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = std::make_shared<FakeRequestor>();
    fake->Then(c.answer);
    use(fake);
    testing::internal::CaptureStderr();
    absl::Status err = c.run(*conn, o);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.code(), c.code) << err;
  }
  EXPECT_TRUE(absl::IsInvalidArgument(CheckPort("0")));
}

TEST_F(ConnectorTest, RefusedCredentialsAreNotRepeated) {
  // Every refused attempt counts toward the appliance's lockout of the account.
  const std::string refused =
      "ULEX request error: 401('401 Unauthorized')\nContents:\n"
      R"({"Error":"UlexProtoError: Authorization failed"})"
      "\n";
  TestObject o = makeObject("record:a", {"name"}, Json{{"name", "a.example.com"}});
  // The lambdas read conn through the fixture when they run, so each one uses the connector that
  // use() has just set and not the one present when this list was made.
  const std::vector<std::pair<std::string, std::function<absl::Status()>>> operations = {
      {"create", [&] { return conn->CreateObject(o).status(); }},
      {"read", [&] { return conn->GetObject(o, "record:a/ZG5z:a/default", o); }},
      {"search",
       [&] {
         // A search decodes into a list, so it needs a target of its own; the read above decodes
         // into o.
         ObjectList<TestObject> out;
         return conn->GetObject(o, "", out);
       }},
      {"update", [&] { return conn->UpdateObject(o, "record:a/ZG5z:a/default").status(); }},
      {"delete", [&] { return conn->DeleteObject("record:a/ZG5z:a/default").status(); }},
  };
  for (const auto& [what, run] : operations) {
    fake = std::make_shared<FakeRequestor>();
    fake->ThenFail(refused);
    use(fake);
    testing::internal::CaptureStderr();
    absl::Status err = run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), refused) << what;
    // Other failures are repeated: a read that ends in 404 is sent four times and a refused create
    // twice. For a 401 each of those sends would count as one more failed login.
    EXPECT_EQ(sent().size(), 1u) << what;
  }
}

TEST_F(ConnectorTest, CreateDecodesTheReference) {
  TestObject o = makeObject("fixedaddress", {"ipv4addr"});
  fake->ThenOk(R"("fixedaddress/ZG5z:10.0.0.5/default")").ThenOk("").ThenOk("42");
  ASSERT_OK_AND_ASSIGN(const std::string created, conn->CreateObject(o));
  EXPECT_EQ(created, "fixedaddress/ZG5z:10.0.0.5/default");
  // An empty answer: no reference and no error.
  ASSERT_OK_AND_ASSIGN(const std::string empty, conn->CreateObject(o));
  EXPECT_EQ(empty, "");
  testing::internal::CaptureStderr();
  const bool ok = conn->CreateObject(o).ok();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Cannot unmarshall '42', err: '"), std::string::npos) << log;
}

TEST_F(ConnectorTest, UpdateDeleteAndLogoutRequests) {
  TestObject o = makeObject("record:a", {"name"}, Json{{"name", "a.example.com"}});
  fake->ThenOk(R"("record:a/ZG5z:a/default")");
  ASSERT_OK_AND_ASSIGN(const std::string updated, conn->UpdateObject(o, "record:a/ZG5z:a/default"));
  EXPECT_EQ(updated, "record:a/ZG5z:a/default");
  ASSERT_OK_AND_ASSIGN(const std::string deleted, conn->DeleteObject("record:a/ZG5z:a/default"));
  EXPECT_EQ(deleted, "record:a/ZG5z:a/default");
  EXPECT_OK(conn->Logout());

  const auto reqs = sent();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, "https://ambrix.test:443/ulex/v2.7/record:a/ZG5z:a/default");
  EXPECT_EQ(reqs[0].body, R"({"name":"a.example.com"})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].url, "https://ambrix.test:443/ulex/v2.7/record:a/ZG5z:a/default");
  EXPECT_FALSE(reqs[1].body.has_value());
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].url, "https://ambrix.test:443/ulex/v2.7/logout");
  EXPECT_FALSE(reqs[2].body.has_value());
}

TEST_F(ConnectorTest, DeleteOfAnObjectThatIsGoneSucceeds) {
  const std::string notFound = "ULEX request error: 404('404 Not Found')\nContents:\n" +
                               std::string(testing_support::kMissingReferenceAnswer) + "\n";
  const std::string serverError =
      "ULEX request error: 500('500 Internal Server Error')\nContents:\n{}\n";
  struct Case {
    std::string first, second;
    bool deleted;
  };
  const Case cases[] = {
      // The first answer was lost: the first delete took effect.
      {"transfer closed with 51 bytes remaining to read", notFound, true},
      {"Operation timed out after 1000 milliseconds with 0 bytes received", notFound, true},
      // Gone before this delete (a destroy stopped after its delete, say).
      {notFound, notFound, true},
      {serverError, notFound, true},
      // What the repeat says decides: a failure there stays a failure.
      {notFound, serverError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    fake = std::make_shared<FakeRequestor>();
    fake->ThenFail(c.first).ThenFail(c.second);
    use(fake);
    testing::internal::CaptureStderr();
    absl::StatusOr<std::string> ref = conn->DeleteObject("network/ZG5z:10.0.0.0/24/default");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent().size(), 2u);
    if (c.deleted) {
      ASSERT_OK(ref);
      EXPECT_EQ(*ref, "network/ZG5z:10.0.0.0/24/default");
      EXPECT_EQ(CountOf(log, "DeleteObject request error: '"), 0) << log;
    } else {
      EXPECT_EQ(ref.status().message(), c.second);
    }
  }
  // A gone object is logged as such.
  fake = std::make_shared<FakeRequestor>();
  fake->ThenFail(notFound);
  use(fake);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(conn->DeleteObject("record:a/ZG5z:a/default").ok());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "DeleteObject: record:a/ZG5z:a/default was not found; taken as deleted\n"),
            1)
      << log;
}

// Only the appliance's own answer for a missing reference makes an object
// gone; the page of a proxy or load balancer in front of it, or any other
// 404, fails the read or delete with its text as it came.
TEST_F(ConnectorTest, OnlyTheAppliancesMissingReferenceIsNotFound) {
  const std::string ref = "fixedaddress/ZG5z:10.0.0.5/default";
  struct Case {
    const char* what;
    std::string body;
    bool gone;
  };
  const Case cases[] = {
      {"the appliance's document", testing_support::kMissingReferenceAnswer, true},
      {"a front end's page",
       "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not "
       "Found</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
       false},
      {"empty", "", false},
      {"not JSON", "Not Found", false},
      {"another object", R"({"message":"Not Found"})", false},
      {"the document's text as a string",
       R"json("UlexDataError: None (UlexDataNotFoundError: Reference not found)")json", false},
      {"in an array", "[" + std::string(testing_support::kMissingReferenceAnswer) + "]", false},
      {"another of the appliance's errors", R"({"Error":"UlexProtoError: No such path"})", false},
      {"a conflict", R"json({"Error":"UlexDataError: None (UlexDataConflictError: in use)"})json",
       false},
      {"its code alone", R"({"code":"Client.Ulex.Data.NotFound"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failure =
        "ULEX request error: 404('404 Not Found')\nContents:\n" + c.body + "\n";

    use(std::make_shared<FakeRequestor>());
    fake->ThenFail(failure);
    TestObject o = makeObject("fixedaddress", {"ipv4addr"});
    testing::internal::CaptureStderr();
    absl::Status readErr = conn->GetObject(o, ref, o);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readErr.message(), failure);
    EXPECT_EQ(readErr.code(),
              c.gone ? absl::StatusCode::kNotFound : absl::StatusCode::kFailedPrecondition);
    EXPECT_TRUE(o.decoded.is_null());

    // Answered so at once, and on the repeat after a first answer was lost.
    for (const char* first : {"", "transfer closed with 51 bytes remaining to read"}) {
      SCOPED_TRACE(first);
      use(std::make_shared<FakeRequestor>());
      if (*first) fake->ThenFail(first);
      fake->ThenFail(failure);
      testing::internal::CaptureStderr();
      const absl::StatusOr<std::string> deleted = conn->DeleteObject(ref);
      const std::string log = testing::internal::GetCapturedStderr();
      if (c.gone) {
        ASSERT_OK(deleted);
        EXPECT_EQ(*deleted, ref);
      } else {
        EXPECT_TRUE(absl::IsFailedPrecondition(deleted.status())) << deleted.status();
        EXPECT_EQ(deleted.status().message(), failure);
        EXPECT_EQ(CountOf(log, "taken as deleted"), 0) << log;
      }
    }
  }
}

TEST_F(ConnectorTest, UpdateDeleteAndLogoutFailures) {
  TestObject o = makeObject("record:a", {"name"});
  // All six sends of the three operations below get this one failure.
  fake->ThenFail("boom");
  testing::internal::CaptureStderr();
  EXPECT_EQ(conn->UpdateObject(o, "r").status().message(), "boom");
  EXPECT_EQ(conn->DeleteObject("r").status().message(), "boom");
  EXPECT_EQ(conn->Logout().message(), "boom");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent().size(), 6u);  // each sent twice
  // The update's line names the object type and is worded differently from the lines of the delete
  // and the logout.
  EXPECT_NE(log.find("Failed to update object record:a: boom"), std::string::npos);
  EXPECT_NE(log.find("DeleteObject request error: 'boom'\n"), std::string::npos);
  EXPECT_NE(log.find("Logout request error: 'boom'\n"), std::string::npos);

  fake = std::make_shared<FakeRequestor>();
  // CreateDecodesTheReference accepts an empty answer as success without a reference; for a delete
  // or an update the same answer is an error.
  fake->ThenOk("");
  use(fake);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(conn->DeleteObject("r").ok());  // an empty answer is not a reference
  EXPECT_FALSE(conn->UpdateObject(o, "r").ok());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot unmarshall '', err: '"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot unmarshall update object response'', err: '"), std::string::npos);
}

TEST_F(ConnectorTest, BadAnswersEndInErrors) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"not JSON", "<html><body>gateway</body></html>"},
      {"wrong shape", R"({"network":"10.0.0.0/24"})"},
      {"list of non-objects", "[1,2]"},
      {"truncated", R"([{"network":"10.0)"},
      {"invalid UTF-8", "[{\"network\":\"\xFF\xFE\"}]"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"huge", "\"" + std::string(50 * 1024 * 1024, 'a') + "\""},
  };
  TestObject o = makeObject("network", {"network"});
  for (const auto& [what, body] : answers) {
    fake = std::make_shared<FakeRequestor>();
    fake->ThenOk(body);
    use(fake);
    ObjectList<TestObject> out;
    testing::internal::CaptureStderr();
    absl::Status err = conn->GetObject(o, "", out);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.ok()) << what;
    EXPECT_TRUE(out.items.empty()) << what;
    if (what != "huge") {
      testing::internal::CaptureStderr();
      const absl::Status createErr = conn->CreateObject(o).status();
      testing::internal::GetCapturedStderr();
      EXPECT_FALSE(createErr.ok()) << what;
    }
  }
}

TEST(GetHTTPResponseErrorTest, LongBodyIsQuotedUpTo64KiBWithTheCountLeftOut) {
  // A multi-megabyte error page is not copied whole into the error and the
  // log; a character at the cut is kept whole or left out whole.
  const std::string page = std::string(65535, 'x') + "\xC3\xA9" + std::string(3000000, 'y');
  testing::internal::CaptureStderr();
  absl::Status err = getHTTPResponseError(500, "500 Internal Server Error", page);
  std::string log = testing::internal::GetCapturedStderr();
  const std::string want = "ULEX request error: 500('500 Internal Server Error')\nContents:\n" +
                           std::string(65535, 'x') +
                           "... [3000002 more bytes of the answer left out]\n";
  EXPECT_EQ(err.message(), want);
  // Room for about 64 KiB of quoted text and the words around it; the whole page would be some 3
  // MB.
  EXPECT_LT(log.size(), 70000u);
  EXPECT_NE(log.find(want), std::string::npos);
  // Up to the limit the body is quoted whole.
  const std::string limit(kQuotedAnswerMax, 'z');
  testing::internal::CaptureStderr();
  EXPECT_EQ(getHTTPResponseError(500, "500 Internal Server Error", limit).message(),
            "ULEX request error: 500('500 Internal Server Error')\nContents:\n" + limit + "\n");
  testing::internal::GetCapturedStderr();
}

TEST(GetHTTPResponseErrorTest, TextIsExactAndLoggedVerbatim) {
  // The percent sequences would be altered if the body were ever used as a format string for the
  // log.
  const std::string body = "100% of %s and %d";
  testing::internal::CaptureStderr();
  absl::Status err = getHTTPResponseError(404, "404 Not Found", body);
  std::string log = testing::internal::GetCapturedStderr();
  const std::string want = "ULEX request error: 404('404 Not Found')\nContents:\n" + body + "\n";
  EXPECT_EQ(err.message(), want);
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

// ---- Construction and the connection check ----

TEST(NewConnectorTest, CheckSendsOneUserProfileSearch) {
  auto fake = std::make_shared<FakeRequestor>();
  fake->ThenOk(R"([{"_ref":"userprofile/x:admin","name":"admin"}])");
  TransportConfig tc;
  // The 7 is there to be recognised in fake->Config(), which shows that the transport settings
  // reach the requestor.
  tc.HttpPoolConnections = 7;
  auto [c, err] = NewConnector(testHost(), tc, std::make_shared<UlexRequestBuilder>(), fake);
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(fake->Initialised());
  EXPECT_EQ(fake->Config().HttpPoolConnections, 7);
  const auto reqs = fake->Requests();
  // The check finds a profile at the first try, so no repeat with the proxy flag follows.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://ambrix.test:443/ulex/v2.7/userprofile?_return_fields=name");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST(NewConnectorTest, FailedCheckIsReturnedWithTheConnector) {
  auto fake = std::make_shared<FakeRequestor>();
  fake->ThenFail("SSL certificate problem: self-signed certificate");
  testing::internal::CaptureStderr();
  auto [c, err] =
      NewConnector(testHost(), TransportConfig{}, std::make_shared<UlexRequestBuilder>(), fake);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.message(), "SSL certificate problem: self-signed certificate");
  // The connector is returned even though the check failed. A caller therefore has to test the
  // status; a non-null pointer does not mean that the connection works.
  EXPECT_NE(c, nullptr);
  EXPECT_NE(log.find("Failed to connect to the Grid, err: SSL certificate problem: "
                     "self-signed certificate \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(NewConnectorTest, CheckIsReplaceable) {
  int calls = 0;
  // Passed as the last argument, it takes the place of the user profile search. It counts its
  // calls and sends nothing itself.
  auto check = [&](const Connector& c) {
    ++calls;
    // The check receives a connector that already has its host configuration.
    EXPECT_EQ(c.HostConfig().Host, "ambrix.test");
    return absl::UnavailableError("replaced");
  };
  auto fake = std::make_shared<FakeRequestor>();
  auto [c, err] = NewConnector(testHost(), TransportConfig{},
                               std::make_shared<UlexRequestBuilder>(), fake, check);
  EXPECT_EQ(err.message(), "replaced");
  EXPECT_EQ(calls, 1);
  // No request at all: the built-in search does not run beside the replacement.
  EXPECT_TRUE(fake->Requests().empty());
}

}  // namespace
}  // namespace axclient

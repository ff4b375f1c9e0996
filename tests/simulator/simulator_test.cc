// Tests of ulex-sim through its HTTPS interface: the server runs in-process on 127.0.0.1 with a
// free port and a generated certificate, which the client verifies.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "simulator/https_server.h"
#include "simulator/server.h"
#include "simulator/tls.h"
#include "support/bad_inputs.h"
#include "support/process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Flattened result of one exchange. When sending fails the defaults stay: status 0, an empty body
// and a null doc. An answer that is not JSON leaves doc discarded instead. Calling doc.value() on
// either throws, because nlohmann::json allows it on objects alone.
struct Answer {
  int status = 0;  // 0: the exchange failed
  std::string body;
  json doc;  // body parsed, or discarded
  httplib::Headers headers;
};

// mkdtemp replaces the X characters in place, so the template has to be a writable array rather
// than a string literal. The returned pointer refers to that local array, and the conversion to
// std::string copies it out before the array goes away.
std::string makeTempDir() {
  char tmpl[] = "/tmp/ulex-sim-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Each test gets a newly built server with its own store, journal, counters and fault list, so
// exact counts and lowest free addresses can be asserted without cleaning up after other tests.
class SimTest : public ::testing::Test {
 protected:
  // A fatal failure inside startServer makes googletest skip the test body, while TearDown still
  // runs.
  void SetUp() override { startServer(""); }
  void TearDown() override { server_->Stop(); }

  // The port is left at its default here, and clients ask the started server for the real one
  // through Port(). The function returns void because ASSERT_TRUE expands to a plain return.
  void startServer(const std::string& seedFile) {
    ulexsim::Options o;
    o.user = "admin";
    o.password = "s3cret";
    o.certOut = makeTempDir();
    o.seedFile = seedFile;
    server_ = std::make_unique<ulexsim::Server>(o);
    absl::Status err = server_->Start();
    ASSERT_TRUE(err.ok()) << err;
  }

  // Each call builds a separate client and therefore a separate connection. The server's own
  // certificate serves as the trust anchor, so the handshake succeeds only if that file matches
  // what the server presents. An empty user leaves the Authorization header out altogether, which
  // the authentication tests need.
  std::unique_ptr<httplib::SSLClient> client(const std::string& user = "admin",
                                             const std::string& password = "s3cret") {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->Port());
    c->set_ca_cert_path(server_->CertPath());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    if (!user.empty()) c->set_basic_auth(user, password);
    return c;
  }

  // Sends one request on the given client and never throws for a broken exchange or a non-JSON
  // body. Building the Request by hand, instead of using Get or Post, lets a GET carry a body,
  // which is how many tests pass their search filter.
  Answer call(httplib::SSLClient& c, const std::string& method, const std::string& path,
              const std::string& body = "", const httplib::Headers& extra = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers = extra;
    req.set_header("Content-Type", "application/json");
    Answer a;
    auto res = c.send(req);
    // The fault tests recognise a cut connection by the status 0 returned here.
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    // The last argument turns parse exceptions off, so a truncated or HTML body gives a discarded
    // value that the caller can test with is_discarded().
    a.doc = json::parse(res->body, nullptr, false);
    a.headers = res->headers;
    return a;
  }

  // Uses one client per test, created at the first call, so consecutive calls share a kept-alive
  // connection. The counter test relies on this. Code that runs in several threads, or that
  // expects its connection to be cut, takes its own client instead.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    if (!client_) client_ = client();
    return call(*client_, method, path, body);
  }

  // Creates an object and returns its reference, which the service sends as a bare JSON string. A
  // failed creation is recorded without stopping the test, and the empty string comes back.
  std::string create(const std::string& type, const json& body) {
    Answer a = call("POST", "/ulex/v2.7/" + type, body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.doc.is_string() ? a.doc.get<std::string>() : std::string();
  }

  std::string allocate(const std::string& cidr, const std::string& view = "default") {
    return create("fixedaddress", {{"network_view", view},
                                   {"ipv4addr", "func:nextavailableip:" + cidr + "," + view},
                                   {"mac", "00:00:00:00:00:00"}});
  }

  // Reading the journal adds no entry to it, so tests can compare its size with the number of
  // ordinary requests they made.
  json journal() { return call("GET", "/_sim/journal").doc; }

  std::unique_ptr<ulexsim::Server> server_;
  std::unique_ptr<httplib::SSLClient> client_;
};

std::string addrOf(const std::string& ref) {
  std::string addr;
  RE2::PartialMatch(ref, R"(fixedaddress/\w+:(\d+\.\d+\.\d+\.\d+)/.+)", &addr);
  return addr;
}

// A /29 spans .0 to .7, and its first and last addresses are not handed out, which leaves .1 to
// .6. The A record holds .2 and the host takes .1, so the four allocations that follow must give
// .3 to .6 and use the network up.
TEST_F(SimTest, AllocatesLowestFreeAddressSkippingEveryHolderUntilFull) {
  create("network", {{"network", "10.0.0.0/29"}, {"network_view", "default"}});
  // An A record (no network view) and a host entry hold addresses too.
  create("record:a", {{"name", "a.zone1"}, {"ipv4addr", "10.0.0.2"}});
  // The host entry asks for its address with the same function string as a fixed address does. The
  // lowest free one is .1, since .2 is already held.
  std::string host = create(
      "record:host",
      {{"name", "h1.zone1"},
       {"network_view", "default"},
       {"ipv4addrs", json::array({{{"ipv4addr", "func:nextavailableip:10.0.0.0/29,default"}}})}});
  EXPECT_THAT(host, ::testing::StartsWith("record:host/"));
  Answer read = call("GET", "/ulex/v2.7/" + host + "?_return_fields=ipv4addrs");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.doc["ipv4addrs"][0]["ipv4addr"], "10.0.0.1");

  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(addrOf(allocate("10.0.0.0/29")));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));

  Answer full = call("POST", "/ulex/v2.7/fixedaddress",
                     R"({"ipv4addr":"func:nextavailableip:10.0.0.0/29,default"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_THAT(full.doc.value("text", ""), HasSubstr("No free address"));
  EXPECT_EQ(full.doc.value("code", ""), "Client.Ulex.Data.Conflict");

  // A freed address is handed out again.
  ASSERT_EQ(call("DELETE", "/ulex/v2.7/fixedaddress/x").status, 404);
  // The loop above kept addresses but no references, so the object holding .4 is looked up by its
  // address. Once deleted, .4 is the one free address of the full network and must be the next
  // answer.
  Answer list = call("GET", "/ulex/v2.7/fixedaddress", R"({"ipv4addr":"10.0.0.4"})");
  ASSERT_EQ(list.doc.size(), 1u);
  ASSERT_EQ(call("DELETE", "/ulex/v2.7/" + list.doc[0]["_ref"].get<std::string>()).status, 200);
  EXPECT_EQ(addrOf(allocate("10.0.0.0/29")), "10.0.0.4");
}

TEST_F(SimTest, AllocatesNextFreeNetworkInsideBlock) {
  create("network", {{"network", "10.1.0.0/24"}});
  auto next = [&] {
    return create("network", {{"network_view", "default"},
                              {"network", "func:nextavailablenetwork:10.1.0.0/23,default,25"}});
  };
  std::string n1 = next();
  std::string n2 = next();
  std::string cidr;
  // RE2 accepts fewer output arguments than the pattern has groups, so the view matched by the
  // last group is not stored.
  ASSERT_TRUE(RE2::PartialMatch(n1, R"(network/\w+:(\d+\.\d+\.\d+\.\d+/\d+)/(.+))", &cidr));
  EXPECT_EQ(cidr, "10.1.1.0/25");
  EXPECT_THAT(n2, HasSubstr(":10.1.1.128/25/default"));
  Answer full = call("POST", "/ulex/v2.7/network",
                     R"({"network":"func:nextavailablenetwork:10.1.0.0/23,default,25"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_THAT(full.body, HasSubstr("No free /25 network"));
}

TEST_F(SimTest, RejectsWhatTheApplianceRejects) {
  // This setup gives the table something to collide with: view v1, one /24 in it and a fixed
  // address at .5. The rows are all refused, so none of them changes what a later row sees.
  create("networkview", {{"name", "v1"}});
  create("network", {{"network", "10.0.0.0/24"}, {"network_view", "v1"}});
  create("fixedaddress", {{"network_view", "v1"}, {"ipv4addr", "10.0.0.5"}});
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", "networkview", R"({"name":"v1"})", 400, "already exists"},
      {"POST", "network", R"({"network":"10.0.0.128/25","network_view":"v1"})", 400, "overlaps"},
      {"POST", "network", R"({"network":"10.0.0.0/16","network_view":"v1"})", 400, "overlaps"},
      {"POST", "network", R"({"network":"10.9.0.0/24","network_view":"nope"})", 400,
       "does not exist"},
      {"POST", "fixedaddress", R"({"ipv4addr":"10.0.0.9","network_view":"nope"})", 400,
       "does not exist"},
      {"POST", "fixedaddress", R"({"ipv4addr":"10.7.0.9","network_view":"v1"})", 400,
       "not inside any network"},
      {"POST", "record:host",
       R"({"name":"h","network_view":"v1","ipv4addrs":[{"ipv4addr":"10.7.0.9"}]})", 400,
       "not inside any network"},
      {"POST", "fixedaddress", R"({"ipv4addr":"10.0.0.5","network_view":"v1"})", 400,
       "already exists"},
      {"POST", "network", R"({"network":"10.2.0.0/33"})", 400, "not a valid network"},
      {"POST", "network", R"({"network":"10.2.0.1/24"})", 400, "not a valid network"},
      {"POST", "fixedaddress", R"({"ipv4addr":"10.0.0.256","network_view":"v1"})", 400,
       "not a valid IPv4 address"},
      {"POST", "fixedaddress", R"({"ipv4addr":"10.0.0.6","network_view":"v1","mac":"aa:bb"})", 400,
       "not a valid MAC address"},
      {"POST", "fixedaddress",
       R"({"ipv4addr":"func:nextavailableip:10.3.0.0/24,v1","network_view":"v1"})", 400,
       "does not exist in network view"},
      {"POST", "bogus", R"({})", 400, "Unknown object type"},
      {"GET", "bogus", "", 400, "Unknown object type"},
      {"POST", "network", R"({"network":)", 400, "not valid JSON"},
      {"GET", "network/abc:10.0.0.0/24/v1", "", 404, "not found"},
      {"PUT", "fixedaddress/abc:10.0.0.5/v1", R"({"mac":"aa:bb:cc:dd:ee:ff"})", 404, "not found"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, "/ulex/v2.7/" + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    // An error answer carries its explanation in both "text" and "Error", and clients may read
    // either, so both are checked.
    EXPECT_THAT(a.doc.value("text", ""), HasSubstr(c.text)) << c.path << " " << a.body;
    EXPECT_THAT(a.doc.value("Error", ""), HasSubstr(c.text)) << c.path;
  }
  // MACs of either case are stored as given.
  std::string ref =
      create("fixedaddress",
             {{"network_view", "v1"}, {"ipv4addr", "10.0.0.7"}, {"mac", "AA:bb:CC:dd:EE:ff"}});
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + ref).doc["mac"], "AA:bb:CC:dd:EE:ff");
}

TEST_F(SimTest, SearchesByFieldAndAttributeAndSelectsReturnFields) {
  create("networkview", {{"name", "v1"}});
  // The same CIDR exists in two views, which is allowed because overlap is judged within one view.
  // Tenant t1 therefore owns one network in each view, and t2 owns one in default.
  for (auto [cidr, view, tenant] :
       {std::tuple{"10.0.0.0/24", "default", "t1"}, std::tuple{"10.0.1.0/24", "default", "t2"},
        std::tuple{"10.0.0.0/24", "v1", "t1"}}) {
    create("network",
           {{"network", cidr},
            {"network_view", view},
            {"comment", "c"},
            {"extattrs", {{"Tenant ID", {{"value", tenant}}}, {"VM ID", {{"value", 7}}}}}});
  }
  // Filters can arrive as a JSON body or as query parameters. An empty argument leaves that
  // channel unused, and an empty query also means the default return fields.
  auto search = [&](const std::string& query, const std::string& body) {
    Answer a = call("GET", "/ulex/v2.7/network" + query, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc;
  };
  EXPECT_EQ(search("", R"({"network_view":"default"})").size(), 2u);
  EXPECT_EQ(search("", R"({"network_view":"default","network":"10.0.1.0/24"})").size(), 1u);
  // A leading asterisk makes the key name an extensible attribute instead of a field. With no view
  // given, the search spans both views and finds the two networks of t1.
  EXPECT_EQ(search("", R"({"*Tenant ID":"t1"})").size(), 2u);
  EXPECT_EQ(search("", R"({"network_view":"v1","*Tenant ID":"t2"})").size(), 0u);
  EXPECT_EQ(search("", R"({"*VM ID":"7"})").size(), 3u);  // compared as text
  // Here the filter is in the query string. The _proxy_search parameter must not be taken for a
  // field to match, or nothing would be found.
  EXPECT_EQ(search("?network_view=v1&_proxy_search=GM", "").size(), 1u);
  EXPECT_EQ(search("", "{}").size(), 3u);

  // %2C is a percent-encoded comma, so two fields are requested. Naming fields this way replaces
  // the default selection.
  json picked = search("?_return_fields=extattrs%2Cnetwork", R"({"network_view":"v1"})")[0];
  EXPECT_EQ(picked.size(), 3u);  // "_ref" always
  EXPECT_TRUE(picked.contains("_ref") && picked.contains("extattrs") && picked.contains("network"));
  EXPECT_EQ(picked["extattrs"]["Tenant ID"]["value"], "t1");
  // Without a field list, attributes are left out although the object has them, so a client that
  // needs extattrs has to ask for them.
  json plain = search("", R"({"network_view":"v1"})")[0];
  EXPECT_FALSE(plain.contains("extattrs"));
  EXPECT_TRUE(plain.contains("network_view"));
  // %2B is an encoded plus sign; sent bare, it could be decoded as a space. The parameter
  // "_return_fields+" adds to the default fields instead of replacing them, so network is still
  // there beside comment.
  json plus = search("?_return_fields%2B=comment", R"({"network_view":"v1"})")[0];
  EXPECT_EQ(plus["comment"], "c");
  EXPECT_TRUE(plus.contains("network"));

  // Reads by reference select fields the same way.
  Answer one = call(
      "GET", "/ulex/v2.7/" + picked["_ref"].get<std::string>() + "?_return_fields=network_view");
  // Comparing the whole object also proves that no further field came back.
  EXPECT_EQ(one.doc, (json{{"_ref", picked["_ref"]}, {"network_view", "v1"}}));
}

TEST_F(SimTest, ReferencesStayUntilAReadablePartChanges) {
  // The part of a reference after the colon repeats readable fields, here the CIDR and the view.
  // Changing one of those fields produces a new reference; changing another field leaves it alone.
  std::string net = create("network", {{"network", "10.0.0.0/24"}, {"network_view", "default"}});
  std::string cidr, view;
  ASSERT_TRUE(RE2::PartialMatch(net, R"(network/\w+:(\d+\.\d+\.\d+\.\d+/\d+)/(.+))", &cidr, &view));
  EXPECT_EQ(cidr, "10.0.0.0/24");
  EXPECT_EQ(view, "default");

  std::string fixed =
      create("fixedaddress", {{"ipv4addr", "10.0.0.10"}, {"mac", "00:00:00:00:00:00"}});
  EXPECT_EQ(addrOf(fixed), "10.0.0.10");
  // The body repeats the object's own _ref, which the server has to tolerate. The MAC is not part
  // of the reference, so the answer is the same string as before.
  Answer mac = call(
      "PUT", "/ulex/v2.7/" + fixed,
      json{{"_ref", fixed}, {"mac", "aa:bb:cc:dd:ee:ff"}, {"match_client", "MAC_ADDRESS"}}.dump());
  ASSERT_EQ(mac.status, 200) << mac.body;
  EXPECT_EQ(mac.doc, fixed);
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + fixed).doc["mac"], "aa:bb:cc:dd:ee:ff");

  // The address is part of the reference, so moving from .10 to .11 yields a new one and the old
  // one stops resolving. A caller must go on with the reference from the answer.
  Answer moved = call("PUT", "/ulex/v2.7/" + fixed, R"({"ipv4addr":"10.0.0.11"})");
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(addrOf(moved.doc.get<std::string>()), "10.0.0.11");
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + fixed).status, 404);
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + moved.doc.get<std::string>()).status, 200);
  // A refused update leaves the object as it was.
  EXPECT_EQ(
      call("PUT", "/ulex/v2.7/" + moved.doc.get<std::string>(), R"({"ipv4addr":"9.9.9.9"})").status,
      400);
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + moved.doc.get<std::string>()).doc["ipv4addr"], "10.0.0.11");

  // A host record keeps its reference; the replaced entry gets a new one.
  std::string host =
      create("record:host", {{"name", "h1.z"}, {"ipv4addrs", {{{"ipv4addr", "10.0.0.20"}}}}});
  json before = call("GET", "/ulex/v2.7/" + host + "?_return_fields=ipv4addrs").doc;
  std::string entryRef = before["ipv4addrs"][0]["_ref"];
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  // Host entries have references of their own type and can be read on their own.
  EXPECT_EQ(entryRef.rfind("record:host_ipv4addr/", 0), 0u);
  EXPECT_THAT(entryRef, HasSubstr(":10.0.0.20/h1.z/default"));
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + entryRef).doc["host"], "h1.z");
  // An ipv4addrs list in an update replaces the stored list as a whole. The size check below would
  // see 2 if the new entry were appended.
  Answer upd = call(
      "PUT", "/ulex/v2.7/" + host,
      R"({"ipv4addrs":[{"ipv4addr":"10.0.0.21","mac":"00:00:00:00:00:00"}],"extattrs":{"VM ID":{"value":"9"}}})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.doc, host);
  json after = call("GET", "/ulex/v2.7/" + host + "?_return_fields=ipv4addrs,extattrs").doc;
  ASSERT_EQ(after["ipv4addrs"].size(), 1u);
  EXPECT_EQ(after["ipv4addrs"][0]["ipv4addr"], "10.0.0.21");
  // Equality on the whole attribute object shows that the value kept its string type and that
  // nothing else was added.
  EXPECT_EQ(after["extattrs"], (json{{"VM ID", {{"value", "9"}}}}));
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + entryRef).status, 404);
}

TEST_F(SimTest, RequiresBasicAuthenticationEverywhere) {
  auto wrong = client("admin", "wrong");
  // With an empty user no Authorization header is sent, so the loop covers both wrong credentials
  // and none.
  auto none = client("", "");
  for (auto* c : {wrong.get(), none.get()}) {
    // One path belongs to the simulated service and the other to the control hooks, since both
    // must ask for credentials. A refused request must not start a session either, hence the
    // cookie check.
    for (const char* path : {"/ulex/v2.7/userprofile", "/_sim/objects"}) {
      Answer a = call(*c, "GET", path);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.doc.value("Error", ""), "UlexProtoError: Authorization failed");
      EXPECT_EQ(a.headers.count("Set-Cookie"), 0u);
    }
  }
  // userprofile answers with a list even though there is a single user, so the fields are read
  // from element 0.
  Answer ok = call("GET", "/ulex/v2.7/userprofile?_return_fields=name", "{}");
  ASSERT_EQ(ok.status, 200);
  ASSERT_EQ(ok.doc.size(), 1u);
  EXPECT_EQ(ok.doc[0]["name"], "admin");
  EXPECT_EQ(ok.doc[0]["_ref"].get<std::string>().rfind("userprofile/", 0), 0u);
}

// The header must carry exactly the padded encoding of "admin:s3cret" after a "Basic " scheme
// of any case; near misses that a lenient decoder would take (blanks, extra padding, stray
// characters) are refused.
TEST_F(SimTest, AcceptsOnlyTheExactBasicCredentials) {
  struct Case {
    const char* header;
    int status;
  };
  // "admin:s3cret" has 12 bytes, and Base64 turns each 3 bytes into 4 characters, so the encoding
  // has exactly 16 and needs no padding. That makes the row with "==" wrong, and the row with one
  // character fewer has 15.
  const Case cases[] = {
      {"Basic YWRtaW46czNjcmV0", 200},
      {"bAsIc YWRtaW46czNjcmV0", 200},
      {"Basic", 401},
      {"Basic ", 401},
      {"BasicYWRtaW46czNjcmV0", 401},
      {"Bearer YWRtaW46czNjcmV0", 401},
      {"Basic  YWRtaW46czNjcmV0", 401},
      {"Basic YWRtaW46 czNjcmV0", 401},
      {"Basic YWRtaW46czNjcmV0==", 401},
      {"Basic YWRtaW46czNjcmV", 401},
      {"Basic YWRtaW46czNjcmV0 x", 401},
      {"Basic YWRtaW46czNjcmV0!", 401},
  };
  // This client adds no credentials itself, so the header from the table is the sole Authorization
  // header of the request.
  auto anonymous = client("", "");
  for (const Case& c : cases) {
    Answer a = call(*anonymous, "GET", "/ulex/v2.7/grid", "", {{"Authorization", c.header}});
    EXPECT_EQ(a.status, c.status) << c.header;
  }
}

TEST_F(SimTest, IssuesASessionCookieOnceAndJournalsRequests) {
  Answer first = call("GET", "/ulex/v2.7/userprofile", "{}");
  // The lookup is guarded because dereferencing end() would be undefined if the header were
  // absent. The empty string then fails the assertion that follows.
  std::string cookie =
      first.headers.count("Set-Cookie") ? first.headers.find("Set-Cookie")->second : "";
  ASSERT_THAT(cookie, ::testing::StartsWith("ulexsession="));
  EXPECT_THAT(cookie, HasSubstr("; Path=/; HttpOnly; Secure"));
  // A client sends back just the name=value pair, so the attributes from the first semicolon on
  // are cut off.
  std::string pair = cookie.substr(0, cookie.find(';'));

  auto c = client();
  // The cookie is passed as a header by hand, since httplib keeps no cookie jar. A request that
  // already carries the session must not be given another one.
  Answer second = call(*c, "GET", "/ulex/v2.7/grid", "", {{"Cookie", pair}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.headers.count("Set-Cookie"), 0u);

  json j = journal();
  // Two service requests were made, so two entries are expected; the journal query itself leaves
  // no trace.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["method"], "GET");
  EXPECT_EQ(j[0]["path"], "/ulex/v2.7/userprofile");
  EXPECT_EQ(j[0]["body"], "{}");
  EXPECT_EQ(j[0]["status"], 200);
  // Secrets are masked in the journal while the header names stay, so a test can still see that
  // credentials and a cookie were sent. Whether a session cookie came with the request is recorded
  // separately in session_cookie.
  EXPECT_EQ(j[0]["headers"]["Authorization"], "REDACTED");
  EXPECT_EQ(j[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(j[0]["session_cookie"], false);
  EXPECT_EQ(j[1]["session_cookie"], true);
  EXPECT_EQ(j[1]["headers"]["Cookie"], "ulexsession=REDACTED");
  EXPECT_EQ(call("DELETE", "/_sim/journal").status, 200);
  EXPECT_EQ(journal().size(), 0u);
}

TEST_F(SimTest, JournalKeepsTheFirst64KiBOfALongAnswer) {
  // 100,000 bytes exceed the 65,536 that the journal keeps, so the stored answer has to be cut.
  const std::string page(100'000, 'x');
  // The fault gives neither path nor count, so it applies to the next service request and is then
  // used up. The second grid request below gets its normal, short answer.
  ASSERT_EQ(call("POST", "/_sim/faults",
                 json{{"action", "status"}, {"status", 500}, {"body", page}}.dump())
                .status,
            200);
  Answer a = call("GET", "/ulex/v2.7/grid", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.size(), page.size());  // the client gets it whole
  call("GET", "/ulex/v2.7/grid", "");
  json j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["answer"], page.substr(0, 64 * 1024));
  // answer_bytes holds the full length and is written just for answers that were cut, which lets a
  // reader tell a shortened entry from a complete one.
  EXPECT_EQ(j[0]["answer_bytes"], page.size());
  EXPECT_FALSE(j[1].contains("answer_bytes"));
}

TEST_F(SimTest, CountsConnectionsHandshakesAndRequests) {
  for (int i = 0; i < 3; ++i) call("GET", "/ulex/v2.7/grid");  // one kept-alive connection
  auto other = client();
  call(*other, "GET", "/ulex/v2.7/member");
  // The three grid calls share one connection and the member call opens a second, giving 2
  // connections, 2 handshakes and 4 requests. This query runs over the first connection and is not
  // counted as a request.
  json n = call("GET", "/_sim/counters").doc;
  EXPECT_EQ(n, (json{{"connections", 2}, {"handshakes", 2}, {"requests", 4}}));
  call("DELETE", "/_sim/counters");
  EXPECT_EQ(call("GET", "/_sim/counters").doc["requests"], 0);
}

TEST_F(SimTest, InjectsEachKindOfFault) {
  // Registers a fault over the shared client. A fault without a count is spent after one match,
  // and the steps below rely on that: each one must use up its fault before the next is set, or
  // leftovers would hit later requests.
  auto fault = [&](const json& f) {
    Answer a = call("POST", "/_sim/faults", f.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.doc.contains("id"));
  };
  // status: answered without touching the store, only for the next `count` matches.
  fault({{"method", "POST"},
         {"path", "^/ulex/v[^/]+/networkview$"},
         {"count", 1},
         {"action", "status"},
         {"status", 503},
         {"body", R"({"Error":"busy"})"}});
  Answer busy = call("POST", "/ulex/v2.7/networkview", R"({"name":"v9"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"Error":"busy"})");
  // The refused creation must not have reached the store, so the search finds nothing. The same
  // request then succeeds, which also shows that the count of 1 was used up.
  EXPECT_EQ(call("GET", "/ulex/v2.7/networkview", R"({"name":"v9"})").doc.size(), 0u);
  EXPECT_EQ(call("POST", "/ulex/v2.7/networkview", R"({"name":"v9"})").status, 201);

  // A truncated answer still counts as a completed exchange with status 200; just the JSON is
  // broken. The client must therefore notice the damage while parsing.
  fault({{"method", "GET"}, {"path", "grid"}, {"action", "truncate"}});
  Answer cut = call("GET", "/ulex/v2.7/grid");
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.body.empty());
  EXPECT_TRUE(cut.doc.is_discarded());

  fault({{"method", "*"}, {"path", "grid"}, {"action", "nonjson"}});
  EXPECT_EQ(call("GET", "/ulex/v2.7/grid").body, "<html>not json</html>");

  fault({{"method", "GET"}, {"path", "grid"}, {"action", "close"}});
  // A separate client takes the connection that gets cut, so the shared one that sets the faults
  // stays usable.
  auto fresh = client();
  EXPECT_EQ(call(*fresh, "GET", "/ulex/v2.7/grid").status, 0);  // the exchange fails

  // "lose" carries the request out and then cuts its answer.
  fault({{"method", "POST"}, {"path", "networkview"}, {"action", "lose"}});
  auto other = client();
  // The client sees a failure although the object was created, as the search on the next line
  // proves. A caller that blindly repeats the request would run into a conflict.
  EXPECT_EQ(call(*other, "POST", "/ulex/v2.7/networkview", R"({"name":"lost"})").status, 0);
  EXPECT_EQ(call("GET", "/ulex/v2.7/networkview", R"({"name":"lost"})").doc.size(), 1u);

  // "drop" carries the request out and answers nothing at all.
  fault({{"method", "POST"}, {"path", "networkview"}, {"action", "drop"}});
  auto third = client();
  EXPECT_EQ(call(*third, "POST", "/ulex/v2.7/networkview", R"({"name":"dropped"})").status, 0);
  EXPECT_EQ(call("GET", "/ulex/v2.7/networkview", R"({"name":"dropped"})").doc.size(), 1u);

  // Without a method the fault matches any method. Just a lower bound is asserted for the elapsed
  // time, because a loaded machine may take longer; steady_clock keeps clock adjustments out of
  // the measurement.
  fault({{"path", "member"}, {"action", "delay"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  Answer slow = call("GET", "/ulex/v2.7/member");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.status, 200);  // served normally after the wait

  // A count of -1 never runs out, so both requests fail until the fault list is deleted.
  fault({{"path", "grid"}, {"count", -1}, {"action", "status"}, {"status", 500}});
  EXPECT_EQ(call("GET", "/ulex/v2.7/grid").status, 500);
  EXPECT_EQ(call("GET", "/ulex/v2.7/grid").status, 500);
  EXPECT_EQ(call("DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(call("GET", "/ulex/v2.7/grid").status, 200);

  // Bad faults are refused when they are added, not when they would first match: one has an
  // unknown action, the other a path that is not a valid regular expression.
  EXPECT_EQ(call("POST", "/_sim/faults", R"({"action":"explode"})").status, 400);
  EXPECT_EQ(call("POST", "/_sim/faults", R"({"action":"close","path":"("})").status, 400);
}

TEST_F(SimTest, ProbabilisticFaultHitsAboutItsShareAndCountsHits) {
  // The action "status" without a status code answers 500, which is what the loop counts.
  Answer added = call("POST", "/_sim/faults",
                      R"({"path":"grid","count":-1,"probability":0.25,"action":"status"})");
  ASSERT_EQ(added.status, 200) << added.body;
  int failed = 0;
  for (int i = 0; i < 400; ++i) failed += call("GET", "/ulex/v2.7/grid").status == 500;
  // With 400 trials at 0.25 the standard deviation is the square root of 75, about 8.7. The lower
  // bound is therefore more than 5 deviations from 100 and the upper bound about 8.
  EXPECT_GT(failed, 50);  // expected 100; these bounds are many deviations away
  EXPECT_LT(failed, 170);
  json listed = call("GET", "/_sim/faults").doc;
  ASSERT_EQ(listed.size(), 1u);
  // Hits counts the requests that actually got the fault, not the 400 that matched its path, so it
  // equals the number of failures seen.
  EXPECT_EQ(listed[0]["hits"], failed);
  EXPECT_EQ(listed[0]["probability"], 0.25);
  // Zero, values above one, negative values and non-numbers are refused. The escaped quotes make
  // the last one a JSON string instead of broken JSON.
  for (const char* p : {"0", "1.5", "-0.1", "\"half\""}) {
    EXPECT_EQ(
        call("POST", "/_sim/faults", std::string(R"({"action":"status","probability":)") + p + "}")
            .status,
        400)
        << p;
  }
}

TEST_F(SimTest, DnsRecordsTakeAddressesAndReadableReferences) {
  create("networkview", {{"name", "v2"}});
  create("network", {{"network", "10.8.0.0/30"}, {"network_view", "v2"}});
  // Two kinds of view meet here: the record belongs to the DNS view "default", while the function
  // takes the address from the network view "v2". The reference shows the DNS view.
  std::string a = create("record:a", {{"name", "web.zone1"},
                                      {"view", "default"},
                                      {"ipv4addr", "func:nextavailableip:10.8.0.0/30,v2"}});
  EXPECT_THAT(a, ::testing::MatchesRegex("record:a/[0-9a-z]+:web\\.zone1/default"));
  std::string ptr = create("record:ptr", {{"ptrdname", "web.zone1"},
                                          {"ipv4addr", "func:nextavailableip:10.8.0.0/30,v2"}});
  EXPECT_THAT(ptr, HasSubstr(":web.zone1/default"));
  json p = call("GET", "/ulex/v2.7/" + ptr + "?_return_fields=ipv4addr,name,zone").doc;
  EXPECT_EQ(p["ipv4addr"], "10.8.0.2");  // .1 went to the A record
  EXPECT_EQ(p["name"], "2.0.8.10.in-addr.arpa");
  // The zone is what remains of web.zone1 after its first label.
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + a + "?_return_fields=zone").doc["zone"], "zone1");
  std::string cname = create("record:cname", {{"name", "alias.zone1"}, {"canonical", "web.zone1"}});
  EXPECT_THAT(cname, HasSubstr(":alias.zone1/default"));
  // A CNAME without a canonical name is refused.
  EXPECT_EQ(call("POST", "/ulex/v2.7/record:cname", R"({"name":"x.zone1"})").status, 400);
  // A /30 has two usable addresses; both are held now.
  EXPECT_EQ(call("POST", "/ulex/v2.7/record:a",
                 R"({"name":"b.zone1","ipv4addr":"func:nextavailableip:10.8.0.0/30,v2"})")
                .status,
            400);
}

TEST_F(SimTest, CnameSharesItsNameWithNoOtherRecordOfItsView) {
  create("network", {{"network", "10.9.0.0/24"}, {"network_view", "default"}});
  // These records occupy www with a CNAME, web with an A record and vm with a host record. The
  // host nodns is stored with DNS switched off, so its name stays free for a CNAME.
  create("record:cname", {{"name", "www.acme.test"}, {"canonical", "web.acme.test"}});
  create("record:a", {{"name", "web.acme.test"}, {"ipv4addr", "10.9.0.5"}});
  create("record:host", {{"name", "vm.acme.test"}, {"ipv4addrs", {{{"ipv4addr", "10.9.0.6"}}}}});
  create("record:host", {{"name", "nodns.acme.test"},
                         {"configure_for_dns", false},
                         {"ipv4addrs", {{{"ipv4addr", "10.9.0.7"}}}}});
  struct Case {
    std::string type;
    json body;
    int status;
  };
  // The rule works both ways: a CNAME may not take a name in use, and another record may not take
  // the name of a CNAME. The WWW row shows that case is ignored. Rows with status 201 leave their
  // records behind, which the checks after the loop have to allow for.
  const std::vector<Case> cases = {
      {"record:cname", {{"name", "www.acme.test"}, {"canonical", "other.acme.test"}}, 400},
      {"record:cname", {{"name", "WWW.acme.test"}, {"canonical", "other.acme.test"}}, 400},
      {"record:cname", {{"name", "web.acme.test"}, {"canonical", "other.acme.test"}}, 400},
      {"record:cname", {{"name", "vm.acme.test"}, {"canonical", "other.acme.test"}}, 400},
      {"record:a", {{"name", "www.acme.test"}, {"ipv4addr", "10.9.0.8"}}, 400},
      {"record:host",
       {{"name", "www.acme.test"}, {"ipv4addrs", {{{"ipv4addr", "10.9.0.9"}}}}},
       400},
      // Another DNS view, or a host record that is not in DNS, holds no name here.
      {"record:cname",
       {{"name", "www.acme.test"}, {"canonical", "other.acme.test"}, {"view", "internal"}},
       201},
      {"record:cname", {{"name", "nodns.acme.test"}, {"canonical", "other.acme.test"}}, 201},
      // Records other than CNAMEs may share a name.
      {"record:a", {{"name", "web.acme.test"}, {"ipv4addr", "10.9.0.10"}}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body.dump());
    Answer a = call("POST", "/ulex/v2.7/" + c.type, c.body.dump());
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_THAT(a.doc.value("text", ""), HasSubstr("may share its name"));
    }
  }
  // The table also created a www CNAME in the view "internal", so the view filter is needed to get
  // exactly one.
  EXPECT_EQ(call("GET", "/ulex/v2.7/record:cname?name=www.acme.test&view=default").doc.size(), 1u);

  // The name is free again once its CNAME is gone, and a CNAME renamed onto
  // a taken name is refused like a new one.
  const json found = call("GET", "/ulex/v2.7/record:cname?name=www.acme.test&view=default").doc;
  ASSERT_EQ(found.size(), 1u);
  const std::string ref = found[0]["_ref"];
  EXPECT_EQ(call("PUT", "/ulex/v2.7/" + ref, R"({"name":"web.acme.test"})").status, 400);
  EXPECT_EQ(call("DELETE", "/ulex/v2.7/" + ref).status, 200);
  // The record goes to the default view, where www was just released. The www CNAME in the view
  // "internal" still exists and does not stand in the way.
  EXPECT_EQ(
      call("POST", "/ulex/v2.7/record:a", R"({"name":"www.acme.test","ipv4addr":"10.9.0.11"})")
          .status,
      201);
}

TEST_F(SimTest, DeletingANetworkTakesItsFixedAddresses) {
  std::string net = create("network", {{"network", "10.6.0.0/24"}});
  allocate("10.6.0.0/24");
  create("network", {{"network", "10.7.0.0/24"}});
  // The second network with its own fixed address is the control: it must survive, which shows
  // that the deletion is limited to the addresses of the deleted network.
  std::string other = allocate("10.7.0.0/24");
  EXPECT_EQ(call("DELETE", "/ulex/v2.7/" + net).doc, net);
  json left = call("GET", "/ulex/v2.7/fixedaddress", "{}").doc;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["_ref"], other);
  EXPECT_EQ(call("DELETE", "/ulex/v2.7/" + net).status, 404);
  // The default network view always exists in these tests and refuses deletion with 400, unlike
  // the 404 for an object that is already gone.
  std::string def = call("GET", "/ulex/v2.7/networkview", R"({"name":"default"})").doc[0]["_ref"];
  EXPECT_EQ(call("DELETE", "/ulex/v2.7/" + def).status, 400);
}

TEST_F(SimTest, BatchRunsEveryEntry) {
  // The entries depend on order: the first creates b1, the second finds it, and the third collides
  // with it. A failing entry does not fail the batch, so the whole answer is 200 and the error
  // sits in its own element.
  Answer a = call("POST", "/ulex/v2.7/request", R"([
    {"method":"POST","object":"networkview","data":{"name":"b1"}},
    {"method":"GET","object":"networkview","data":{"name":"b1"},"args":{"_return_fields":"name"}},
    {"method":"POST","object":"networkview","data":{"name":"b1"}}])");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.doc.size(), 3u);
  for (const auto& entry : a.doc) EXPECT_TRUE(entry.is_object()) << entry;
  // Inside a batch a creation answers with an object holding _ref, not with the bare string of a
  // single request, and a search wraps its list in "result".
  EXPECT_THAT(a.doc[0]["_ref"].get<std::string>(), ::testing::StartsWith("networkview/"));
  EXPECT_EQ(a.doc[1]["result"][0]["name"], "b1");
  EXPECT_THAT(a.doc[2].value("Error", ""), HasSubstr("already exists"));
}

TEST_F(SimTest, ObjectsHookDumpsAndRemoves) {
  std::string ref = create("networkview", {{"name", "gone"}});
  json all = call("GET", "/_sim/objects").doc;
  // The built-in default view comes first and the one created here second. The dump shows extattrs
  // even when empty, while an ordinary read leaves them out unless asked.
  ASSERT_EQ(all["networkview"].size(), 2u);
  EXPECT_EQ(all["networkview"][1]["_ref"], ref);
  EXPECT_EQ(all["networkview"][1]["extattrs"], json::object());
  // Removal through the hook affects the real store: the object is gone for the service too, and a
  // second removal finds nothing.
  EXPECT_EQ(call("DELETE", "/_sim/objects/" + ref).status, 200);
  EXPECT_EQ(call("GET", "/ulex/v2.7/" + ref).status, 404);
  EXPECT_EQ(call("DELETE", "/_sim/objects/" + ref).status, 404);
}

TEST_F(SimTest, ConcurrentAllocationsNeverRepeatAnAddress) {
  create("network", {{"network", "10.5.0.0/24"}});
  // 16 threads with 10 requests each ask for 160 addresses, fewer than the 254 usable ones of a
  // /24, so no request may fail for lack of space.
  constexpr int kThreads = 16, kEach = 10;
  // The outer vector gets its full size before the threads start, and each thread appends to its
  // own element, so no lock is needed. The elements are read after the join.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      auto c = client();
      for (int i = 0; i < kEach; ++i) {
        Answer a = call(*c, "POST", "/ulex/v2.7/fixedaddress",
                        R"({"ipv4addr":"func:nextavailableip:10.5.0.0/24,default"})");
        if (a.status == 201) got[t].push_back(addrOf(a.doc.get<std::string>()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    distinct.insert(g.begin(), g.end());
  }
  // Two checks are needed: the total catches failed requests, which the threads skip silently, and
  // the number of distinct addresses catches duplicates.
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_EQ(distinct.size(), total);
}

// Idle kept-alive connections must not hold the worker threads: with two threads and a long
// keep-alive timeout, four clients that take turns still get every answer.
TEST(SimThreadsTest, MoreKeptAliveClientsThanThreadsAreAllServed) {
  ulexsim::Options o;
  o.user = "u";
  o.password = "p";
  o.certOut = makeTempDir();
  o.threads = 2;
  // The keep-alive time of 60 s is far longer than the clients' read timeout of 3 s. If idle
  // connections held the two workers, the third client would time out instead of being served
  // late.
  o.keepAliveTimeoutMs = 60000;
  ulexsim::Server server(o);
  ASSERT_TRUE(server.Start().ok());
  // Keeping all the clients in the vector keeps their connections open, so the later rounds return
  // to connections that have been idle meanwhile.
  std::vector<std::unique_ptr<httplib::SSLClient>> clients;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server.Port());
    c->enable_server_certificate_verification(false);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(3, 0);
    c->set_basic_auth("u", "p");
    clients.push_back(std::move(c));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) {
      auto res = c->Get("/ulex/v2.7/grid");
      ASSERT_TRUE(res) << "round " << round;
      EXPECT_EQ(res->status, 200);
    }
  }
  server.Stop();
}

// A server for the user "u" with the password "p", and a client of it that does not verify.
ulexsim::Options optionsForU() {
  ulexsim::Options o;
  o.user = "u";
  o.password = "p";
  o.certOut = makeTempDir();
  return o;
}

std::unique_ptr<httplib::SSLClient> plainClient(const ulexsim::Server& server) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server.Port());
  c->enable_server_certificate_verification(false);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(5, 0);
  c->set_basic_auth("u", "p");
  return c;
}

// A delayed answer holds no worker: with one thread, other requests are served while it waits,
// and stopping the server cuts the wait short and still delivers it.
TEST(SimThreadsTest, DelayedAnswerHoldsNoThreadAndStopEndsTheWait) {
  // One worker thread makes the test strict: if the delay occupied it, the grid request below
  // could not be answered.
  ulexsim::Options o = optionsForU();
  o.threads = 1;
  ulexsim::Server server(o);
  ASSERT_TRUE(server.Start().ok());
  auto hooks = plainClient(server);
  // The delay of 600,000 ms is ten minutes, far beyond the 5 s read timeout of the client. The
  // delayed request can therefore succeed only if Stop() ends the wait early.
  ASSERT_EQ(hooks
                ->Post("/_sim/faults", R"({"path":"member","action":"delay","delay_ms":600000})",
                       "application/json")
                ->status,
            200);
  // Written by the thread and read after join(), so it needs no lock. A failed exchange is stored
  // as -1.
  int delayedStatus = 0;
  std::thread delayed([&] {
    auto res = plainClient(server)->Get("/ulex/v2.7/member");
    delayedStatus = res ? res->status : -1;
  });
  // The fault is used up once the delayed request has been taken.
  ASSERT_TRUE(server.AwaitFaultsUsedUp(absl::Seconds(10)));
  auto other = plainClient(server)->Get("/ulex/v2.7/grid");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  // Stop() has to come before join(), because the thread is blocked until its answer arrives.
  server.Stop();
  delayed.join();
  EXPECT_EQ(delayedStatus, 200);
}

// A kept-alive connection that stays idle past the timeout is closed by the server.
TEST(SimThreadsTest, IdleConnectionIsClosedAfterTheKeepAliveTimeout) {
  ulexsim::Options o = optionsForU();
  o.keepAliveTimeoutMs = 100;
  ulexsim::Server server(o);
  ASSERT_TRUE(server.Start().ok());
  auto c = plainClient(server);
  // This opens a connection and then resets the counters, so that connection no longer counts. The
  // 1 expected below can come only from a second connection; had the first one stayed open, the
  // counter would read 0.
  ASSERT_EQ(c->Delete("/_sim/counters")->status, 200);
  // Waiting for the server's own state instead of sleeping keeps the test independent of machine
  // speed.
  ASSERT_TRUE(server.AwaitNoOpenConnections(absl::Seconds(10)));
  // The client finds its connection closed and opens a new one.
  auto counters = c->Get("/_sim/counters");
  ASSERT_TRUE(counters);
  EXPECT_EQ(json::parse(counters->body)["connections"], 1) << counters->body;
  server.Stop();
}

TEST(SimSeedTest, LoadsSeedThroughTheCreatePath) {
  std::string dir = makeTempDir();
  std::string seed = dir + "/seed.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server reads it. The seed has dependencies: the fixed address needs its network, and the
  // network needs the view "lab".
  std::ofstream(seed) << R"({
    "networkview": [{"name": "lab"}],
    "network": [{"network": "192.168.0.0/24", "network_view": "lab"}],
    "fixedaddress": [{"network_view": "lab", "ipv4addr": "func:nextavailableip:192.168.0.0/24,lab",
                      "mac": "00:00:00:00:00:00"}],
    "member": [{"host_name": "m1.lab", "time_zone": "UTC"}]
  })";
  ulexsim::Options o;
  o.user = "u";
  o.password = "p";
  o.certOut = dir;
  o.seedFile = seed;
  ulexsim::Server server(o);
  ASSERT_TRUE(server.Start().ok());
  json all = server.GetStore().Dump();
  ASSERT_EQ(all["fixedaddress"].size(), 1u);
  // The seed asked for the next free address, and the store holds the resolved one. The network
  // field was not in the seed and is derived from the address.
  EXPECT_EQ(all["fixedaddress"][0]["ipv4addr"], "192.168.0.1");
  EXPECT_EQ(all["fixedaddress"][0]["network"], "192.168.0.0/24");
  ASSERT_EQ(all["member"].size(), 1u);  // replaces the built-in member
  EXPECT_EQ(all["member"][0]["host_name"], "m1.lab");
  EXPECT_THAT(all["member"][0]["_ref"].get<std::string>(), ::testing::StartsWith("member/"));
  server.Stop();

  // Opening the stream again truncates the file, and the options still point to it, so the second
  // server starts from the new seed. A bad object in the seed must fail the start, with the same
  // message that a request would get.
  std::ofstream(seed) << R"({"network": [{"network": "10.0.0.0/24", "network_view": "missing"}]})";
  ulexsim::Server bad(o);
  absl::Status err = bad.Start();
  EXPECT_TRUE(absl::IsInvalidArgument(err)) << err;
  EXPECT_THAT(err.message(), HasSubstr("does not exist"));
}

// A start that cannot serve says why, with a code that tells a caller's mistake from a
// missing file or a taken port.
TEST(SimStartTest, FailuresCarryAFittingCode) {
  std::string dir = makeTempDir();
  std::ofstream(dir + "/garbage") << "not json";
  ASSERT_TRUE(testing_support::MakeBadInput(testing_support::BadInput::kFifo, dir + "/fifo"));
  ulexsim::Options base = optionsForU();
  // Keeps its port occupied for the whole test, which the last case of the table needs.
  ulexsim::Server taken(base);
  ASSERT_TRUE(taken.Start().ok());
  // Each case changes a copy of the working options in one respect, so the resulting error can be
  // traced to that change.
  struct Case {
    std::function<void(ulexsim::Options&)> change;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& o) { o.tlsCert = "cert.pem"; }, absl::StatusCode::kInvalidArgument,
       "--tls-cert and --tls-key must be given together"},
      {[&](auto& o) { o.tlsCert = o.tlsKey = dir + "/garbage"; },
       absl::StatusCode::kInvalidArgument, "cannot load the certificate " + dir + "/garbage"},
      {[&](auto& o) { o.seedFile = dir + "/missing"; }, absl::StatusCode::kNotFound,
       "cannot read the seed file " + dir + "/missing"},
      {[&](auto& o) { o.seedFile = dir + "/garbage"; }, absl::StatusCode::kInvalidArgument,
       "the seed file " + dir + "/garbage is not JSON"},
      // Refused before a byte is read: the FIFO would block the start.
      {[&](auto& o) { o.seedFile = dir; }, absl::StatusCode::kFailedPrecondition,
       "cannot read the seed file " + dir + ": a directory, not a file"},
      {[&](auto& o) { o.seedFile = dir + "/fifo"; }, absl::StatusCode::kFailedPrecondition,
       "cannot read the seed file " + dir + "/fifo: not a regular file"},
      {[&](auto& o) { o.port = taken.Port(); }, absl::StatusCode::kFailedPrecondition,
       "cannot listen on 127.0.0.1:" + std::to_string(taken.Port())},
  };
  for (const Case& c : cases) {
    ulexsim::Options o = base;
    c.change(o);
    ulexsim::Server server(o);
    absl::Status err = server.Start();
    EXPECT_EQ(err.code(), c.code) << err;
    // Just the beginning is compared, so details after it, such as the system's own error text,
    // may vary.
    EXPECT_THAT(std::string(err.message()), ::testing::StartsWith(c.message));
  }
}

// A handler that throws something other than a std::exception ends its connection; the worker
// says so on standard error and goes on serving.
TEST(SimHttpsServerTest, AnExceptionThatEscapesIsReportedAndServingGoesOn) {
  const std::string dir = makeTempDir();
  // This test drives HttpsServer directly with its own handler, since the simulator's handler
  // offers no way to throw on demand. The certificate must be written before the context can load
  // it.
  ASSERT_TRUE(ulexsim::WriteSelfSignedCertificate(dir).ok());
  auto ctx = ulexsim::MakeServerContext(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(ctx.ok()) << ctx.status();
  ulexsim::HttpsServer::Options options;
  options.threads = 1;  // the next answer waits until the worker is past the report
  ulexsim::HttpsServer http(std::move(*ctx), options,
                            [](const ulexsim::HttpRequest& req, ulexsim::HttpResponse& res) {
                              // An int is not derived from std::exception, so there is no what()
                              // to print and the report says "unknown exception".
                              if (req.path == "/throw") throw 7;
                              res.body = R"("ok")";
                            });
  ASSERT_TRUE(http.Bind("127.0.0.1", 0).ok());
  http.Start();
  httplib::SSLClient c("127.0.0.1", http.Port());
  c.enable_server_certificate_verification(false);
  c.set_read_timeout(5, 0);
  // The capture starts before the throwing request and is read after the second answer. With a
  // single worker, that answer proves that the report has already been written.
  testing::internal::CaptureStderr();
  auto thrown = c.Get("/throw");
  auto after = c.Get("/ok");
  const std::string log = testing::internal::GetCapturedStderr();
  http.Stop();
  // The client gets no response at all for the throwing request, not an error status.
  EXPECT_FALSE(thrown);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_THAT(log, HasSubstr("ulex-sim: a server step ended with an exception, serving on: "
                             "unknown exception\n"));
}

#ifdef ULEX_SIM_BINARY
// The binary prints its one start line, writes the certificate with a private key file, and
// ends with status 0 on SIGTERM.
TEST(SimBinaryTest, StartsPrintsItsAddressAndStopsOnSigterm) {
  std::string dir = makeTempDir();
  // Port 0 lets the system choose a free port, so the start line is where the test learns the
  // address. The --user value holds the user name and the password separated by a colon, used as
  // "a" and "b" below.
  testing_support::Process sim({ULEX_SIM_BINARY, "--listen", "127.0.0.1:0", "--user", "a:b",
                                "--cert-out", dir, "--threads", "2"},
                               testing_support::ChildEnvironment());
  std::string line = sim.ReadLine();
  std::string port, cert;
  EXPECT_TRUE(RE2::FullMatch(line, R"(ulex-sim listening on https://127\.0\.0\.1:(\d+) cert=(/.*))",
                             &port, &cert))
      << line;
  EXPECT_EQ(cert, dir + "/cert.pem");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  // The mask removes the file type bits from the mode. 0600 means that the owner alone can read
  // and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // If the start line did not match, port is empty and std::stoi would throw. Skipping the request
  // lets the test still go on to signal the process and wait for it.
  if (!port.empty()) {
    httplib::SSLClient c("127.0.0.1", std::stoi(port));
    // The client trusts the certificate at the printed path, so a verified request also shows that
    // this path leads to the certificate in use.
    c.set_ca_cert_path(cert);
    c.enable_server_certificate_verification(true);
    c.set_basic_auth("a", "b");
    auto res = c.Get("/ulex/v2.7/grid");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}
#endif

}  // namespace

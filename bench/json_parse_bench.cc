// bench-json-parse: reads a configuration of N resources through the host's
// parser and an answer of N objects through the connector's, best of five.
//   bench-json-parse [N]   (default 30000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "axclient/json.h"
#include "host/plan/config.h"

namespace {

std::string configOf(int n) {
  std::string text =
      R"({"provider": {"ambrix": {"server": "s"}}, "resource": {"ambrix_a_record": {)";
  for (int i = 0; i < n; ++i) {
    if (i) text += ",";
    text += "\"a" + std::to_string(i) + R"(": {"vm_name": "vm)" + std::to_string(i) +
            R"(", "ip_addr": "10.0.0.1", "zone": "z.test", "tenant_id": "t1"})";
  }
  return text + "}}}";
}

// An array of objects: the connector refuses wide objects, not long arrays.
std::string answerOf(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i) text += ",";
    text +=
        R"({"_ref": "record:a/ZG5z)" + std::to_string(i) +
        R"(:a.z.test/default", "name": "a.z.test", "ipv4addr": "10.0.0.1", "extattrs": {"Tenant ID": {"value": "t1"}}})";
  }
  return text + "]";
}

template <class Parse>
double bestOfFive(const Parse& parse) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (!parse()) return -1;
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 30000;
  const std::string config = configOf(n);
  const std::string answer = answerOf(n);
  double host = bestOfFive([&] { return host::ParseConfig(config).ok(); });
  double connector = bestOfFive([&] { return axclient::ParseJson(answer).ok(); });
  std::printf("%d resources: configuration %.3f s (%zu bytes), answer %.3f s (%zu bytes)\n", n,
              host, config.size(), connector, answer.size());
  return host < 0 || connector < 0 ? 1 : 0;
}

// Helpers of the reliability tests: plugin-host started in the background
// (so that it can be killed at any moment), the plugin processes it leaves
// behind, and the key that ties a stored object to the resource it belongs to.
//
// Threading: used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {
class Simulator;
}

namespace reliability {

// The provider block that points the plugin at `sim` (TLS checked against
// its certificate through SSL_CERT_FILE).
nlohmann::json ProviderFor(const testing_support::Simulator& sim);

// The provider settings plugin-host must not take from the test's own
// environment.
extern const std::vector<std::string> kProviderEnv;

// The current environment minus `unset` plus `env`, as NAME=VALUE entries.
std::vector<std::string> Environment(const std::map<std::string, std::string>& env,
                                     const std::vector<std::string>& unset);

// Starts argv with standard input on /dev/null and standard output and error
// appended to the given files; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile);

// Waits up to `seconds` for the child `pid`; its exit status (128 + signal
// when killed) or -1 when it did not end in time (it is left running).
int WaitFor(pid_t pid, double seconds);

// Makes this process the reaper of orphaned descendants, so that a plugin
// whose host was killed becomes its child and can be waited for.
void BecomeSubreaper();

// The children of `parent` (from /proc), excluding `except`.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::vector<pid_t>& except = {});

// Whether `pid` is still a process that has not been reaped (zombies count
// as gone).
bool Alive(pid_t pid);

// Whether `pid` runs the executable at `path`.
bool Runs(pid_t pid, const std::string& path);

// How many times `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle);

// The configuration resource an object of the simulator's dump belongs to
// ("record:a a-7.crash.test"), or empty when the object is not one the tests
// create (built-in views, gateway and reserved addresses).
std::string ObjectKey(const std::string& type, const nlohmann::json& object);

// How many resources a configuration's "resource" member ({TYPE: {NAME: ...}})
// holds.
size_t ResourceCount(const nlohmann::json& resources);

// The objects of a simulator dump (GET /_sim/objects) that ObjectKey keys, by
// key, with their references.
std::map<std::string, std::vector<std::string>> ObjectsByKey(const nlohmann::json& dump);

}  // namespace reliability

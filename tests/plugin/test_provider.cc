// test-provider: a small provider plugin for the framework's and the host's
// end-to-end tests. It keeps its "objects" in a JSON file named by the
// provider attribute `store_path`, so a test can see what exists, and offers
// knobs to make callbacks fail or take time. See README.md beside it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <absl/base/thread_annotations.h>

#include "common/lock_order.h"
#include "common/mutex.h"
#include "plugin/plugin.h"

namespace testprovider {
using nlohmann::json;
using plugin::Attribute;
using plugin::ResourceData;

// The store file: read, changed and rewritten (temporary file + rename)
// under one lock, so concurrent callbacks never lose each other's changes.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Holds the lock over the whole cycle of read, change and write. A file that cannot be opened
  // counts as an empty object, while one that does not hold a JSON object is refused and left as
  // it is. When `fn` fails, nothing is written, though whatever it did to its caller's
  // ResourceData stays.
  absl::Status Update(const std::function<absl::Status(json&)>& fn) {
    common::MutexLock lock(&mu_);
    json doc = json::object();
    std::ifstream in(path_);
    if (in) {
      doc = json::parse(in, nullptr, false);
      if (doc.is_discarded() || !doc.is_object())
        return absl::DataLossError("store " + path_ + " is not JSON");
    }
    if (absl::Status err = fn(doc); !err.ok()) return err;
    // The temporary file lies beside the store, so the rename stays within one file system and
    // replaces the store in one step: a test that reads it meanwhile finds the old or the new
    // document, never half of one.
    std::string tmp = path_ + ".tmp";
    {
      // The inner block closes the file before the rename. The flush brings out write errors while
      // the old store is still in place.
      std::ofstream out(tmp, std::ios::trunc);
      out << doc.dump(2) << "\n";
      if (!out.flush()) return absl::InternalError("cannot write store " + tmp);
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0)
      return absl::InternalError("cannot replace store " + path_);
    return absl::OkStatus();
  }

 private:
  common::Mutex mu_;
  const std::string path_;  // read and written only under mu_
};

// The metadata: the store, the provider's settings for reads and a gauge of
// callbacks running at once.
struct Context {
  explicit Context(std::string path) : store(std::move(path)) {}
  Store store;
  // Set by configure before the context is handed out and only read afterwards, so it needs no
  // lock.
  bool readMissingNotFound = false;
  // Both counters are atomic because callbacks run in parallel. `running` goes up and down with
  // each Running; `maxRunning` only grows.
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
};

void logLine(const std::string& text) {
  // Builds the complete line first and writes it with one call, so lines from parallel callbacks
  // do not mix. Standard output is left alone, since the handshake goes there.
  std::fputs(("test-provider: " + text + "\n").c_str(), stderr);
}

// Set by the provider's cancel hook: sleeps end at once and creates fail.
common::Mutex cancelMu;
// Nothing sets this back to false, so a cancel holds for the rest of the process. It is a plain
// bool because the wait in Running takes a pointer to one.
bool cancelled ABSL_GUARDED_BY(cancelMu) = false;

// No wake-up call is needed: a sleeping Running waits on the condition itself, which is looked at
// again when this lock is released.
void cancelAll() {
  common::MutexLock lock(&cancelMu);
  cancelled = true;
}

// Counts a callback as running for its lifetime and sleeps for `sleep_ms`
// (less when cancelled).
class Running {
 public:
  Running(Context& ctx, const ResourceData& rd) : ctx_(ctx) {
    int now = ++ctx_.running;
    int seen = ctx_.maxRunning.load();
    // Raises the peak without a lock. A failed exchange loads the current value into `seen`: with
    // now 3 and seen 2, if another thread has just stored 4, the exchange fails, seen becomes 4
    // and the loop ends with the higher peak kept.
    while (now > seen && !ctx_.maxRunning.compare_exchange_weak(seen, now)) {
    }
    int64_t ms = rd.GetInt("sleep_ms");
    // Tests wait for this line to know that a callback is under way.
    if (ms > 0) logLine("callback sleeps " + std::to_string(ms) + " ms");
    common::MutexLock lock(&cancelMu);
    // The wait gives up the mutex while it sleeps, so many callbacks can sleep at once. It returns
    // at once if the cancel has already happened.
    if (ms > 0) cancelMu.AwaitWithTimeout(common::Condition(&cancelled), absl::Milliseconds(ms));
    // Also read when there was no sleep, so a create that starts after the cancel fails too.
    cancelled_ = cancelled;
  }
  ~Running() { --ctx_.running; }
  bool Cancelled() const { return cancelled_; }

 private:
  Context& ctx_;
  bool cancelled_ = false;
};

json toJson(const plugin::Value& v) {
  // Takes the three kinds of value in turn; std::get would throw for any other.
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::get<std::string>(v);
}

plugin::Value fromJson(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) return j.get<std::string>();
  // Null, fractions, arrays and objects have no counterpart here and become an empty string.
  return std::string();
}

// The attributes a user configures (everything but the computed-only ones),
// as they go into the store.
json configuredAttributes(const plugin::Schema& schema, const ResourceData& rd) {
  json out = json::object();
  for (const auto& a : schema) {
    // Skips `serial` and `revision`, which the callbacks write themselves, but keeps `note`, which
    // is computed and optional.
    if (a.computed && !a.optional) continue;
    // Sensitive values are never written down; only whether they are set.
    if (a.sensitive) {
      // A set `secret` is stored as "secret_set": true. Read later passes over that key, because
      // no attribute has that name.
      out[a.name + "_set"] = !rd.GetString(a.name).empty();
      continue;
    }
    out[a.name] = toJson(rd.Get(a.name));
  }
  return out;
}

// The result points into `schema` and is valid only as long as that is; null means there is no
// such attribute.
const Attribute* findAttribute(const plugin::Schema& schema, const std::string& name) {
  for (const auto& a : schema) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The four operations of one resource type. The methods are const and keep nothing between calls,
// so one object can serve parallel calls; what changes lives in the ResourceData of the call and
// in the shared Context.
struct Callbacks {
  std::string type;
  plugin::Schema schema;  // a copy of the resource's schema

  Context& ctx(const plugin::Meta& meta) const {
    // The cast copies the shared pointer, but the reference stays good because `meta` owns the
    // context during the call. The type must be exactly the one configure puts in, or the cast
    // throws.
    return *std::any_cast<std::shared_ptr<Context>>(meta);
  }

  absl::Status injected(const ResourceData& rd, const std::string& op) const {
    if (rd.GetString("fail_on") == op) return absl::UnavailableError("injected " + op + " failure");
    return absl::OkStatus();
  }

  absl::Status Create(ResourceData& rd, const plugin::Meta& meta) const {
    Context& c = ctx(meta);
    Running running(c, rd);
    // Checked after the sleep and before the store is touched, so a cancelled create uses up no
    // serial and leaves no object.
    if (running.Cancelled()) return absl::CancelledError("cancelled");
    if (absl::Status err = injected(rd, "create"); !err.ok()) return err;
    absl::Status err = c.store.Update([&](json& doc) {
      // One counter serves all resource types: in an empty store a first test_object gets
      // test_object-1 and a test_item after it gets test_item-2.
      int64_t serial = doc.value("next_serial", int64_t{1});
      doc["next_serial"] = serial + 1;
      doc["max_parallel"] = c.maxRunning.load();
      std::string id = type + "-" + std::to_string(serial);
      rd.SetId(id);
      rd.Set("serial", "serial-" + std::to_string(serial));
      rd.Set("revision", int64_t{1});
      // The schema is asked first because only test_object has a `note`.
      if (findAttribute(schema, "note") && !rd.GetOk("note").set) {
        rd.Set("note", std::string("auto-note"));
      }
      json obj = configuredAttributes(schema, rd);
      obj["type"] = type;
      // configuredAttributes leaves out computed-only values, so they are added by hand.
      obj["serial"] = rd.GetString("serial");
      obj["revision"] = 1;
      if (rd.GetOk("note").set) obj["note"] = rd.GetString("note");
      doc["objects"][id] = obj;
      return absl::OkStatus();
    });
    if (!err.ok()) return err;
    logLine("created " + rd.Id());
    // Fails only now, with the id set and the object already in the store, to produce a create
    // that failed halfway.
    if (rd.GetBool("fail_after_id"))
      return absl::UnavailableError("injected create failure after id " + rd.Id());
    return absl::OkStatus();
  }

  absl::Status Read(ResourceData& rd, const plugin::Meta& meta) const {
    Context& c = ctx(meta);
    // As in Update and Delete, a cancel cuts the sleep short but the operation still goes on; only
    // Create gives up.
    Running running(c, rd);
    if (absl::Status err = injected(rd, "read"); !err.ok()) return err;
    return c.store.Update([&](json& doc) {
      doc["max_parallel"] = c.maxRunning.load();
      // Indexing adds a null entry if the key is absent, which the is_object test then treats like
      // a missing object. The contains test must come before the lookup below, since a const
      // lookup needs the key to exist.
      const json& objects = doc["objects"];
      if (!objects.is_object() || !objects.contains(rd.Id())) {
        if (c.readMissingNotFound)
          return absl::NotFoundError("object " + rd.Id() + " does not exist");
        rd.SetId("");  // gone
        return absl::OkStatus();
      }
      for (const auto& [key, value] : objects[rd.Id()].items()) {
        // The stored object also has keys that are not attributes, such as "type"; these are
        // passed over.
        const Attribute* a = findAttribute(schema, key);
        if (a) rd.Set(key, fromJson(value));
      }
      return absl::OkStatus();
    });
  }

  absl::Status Update(ResourceData& rd, const plugin::Meta& meta) const {
    Context& c = ctx(meta);
    Running running(c, rd);
    if (absl::Status err = injected(rd, "update"); !err.ok()) return err;
    absl::Status err = c.store.Update([&](json& doc) {
      doc["max_parallel"] = c.maxRunning.load();
      json& objects = doc["objects"];
      if (!objects.is_object() || !objects.contains(rd.Id())) {
        return absl::NotFoundError("object " + rd.Id() + " does not exist");
      }
      json& obj = objects[rd.Id()];
      json configured = configuredAttributes(schema, rd);
      // Overwrites the configured keys one by one instead of replacing the object, so "type" and
      // "serial" from the create survive.
      for (const auto& [key, value] : configured.items()) obj[key] = value;
      // Counts from the stored revision, not from the one in `rd`: 1 becomes 2 on the first
      // update, and an object without a revision gets 1.
      int64_t revision = obj.value("revision", int64_t{0}) + 1;
      obj["revision"] = revision;
      rd.Set("revision", revision);
      if (rd.GetOk("note").set) obj["note"] = rd.GetString("note");
      return absl::OkStatus();
    });
    if (err.ok()) logLine("updated " + rd.Id());
    return err;
  }

  absl::Status Delete(ResourceData& rd, const plugin::Meta& meta) const {
    Context& c = ctx(meta);
    Running running(c, rd);
    if (absl::Status err = injected(rd, "delete"); !err.ok()) return err;
    absl::Status err = c.store.Update([&](json& doc) {
      doc["max_parallel"] = c.maxRunning.load();
      // Deleting an object that is already gone succeeds, since erasing an absent key does
      // nothing.
      if (doc["objects"].is_object()) doc["objects"].erase(rd.Id());
      return absl::OkStatus();
    });
    if (err.ok()) logLine("deleted " + rd.Id());
    return err;
  }
};

// Knobs shared by both resource types.
void addKnobs(plugin::Schema& s) {
  // The callbacks read these through `injected`, Running and the end of Create. `depends_on` has
  // no effect here beyond being stored with the object.
  s.push_back(Attribute::String("fail_on").Optional().Describe(
      "Make this operation fail: create, read, update or delete."));
  s.push_back(Attribute::Bool("fail_after_id")
                  .Optional()
                  .Describe("Make create fail after it has set the id."));
  s.push_back(Attribute::Int("sleep_ms").Optional().Describe("Sleep this long in every callback."));
  s.push_back(Attribute::String("depends_on")
                  .Optional()
                  .Describe("Free text, for references to other resources."));
}

// Brings together the kinds of attribute the tests need: required, fixed default, default from the
// environment, sensitive, replacing, and computed with or without being optional. Fallbacks for
// the environment are text even for an Int, hence "5".
plugin::Schema objectSchema() {
  plugin::Schema s = {
      Attribute::String("name").Required().Describe("Name of the object."),
      Attribute::Int("size").Optional().Default(int64_t{10}).Describe("Size, default 10."),
      Attribute::Bool("enabled").Optional().Default(true).Describe("Enabled, default true."),
      Attribute::String("label")
          .Optional()
          .EnvDefault("TEST_LABEL", "unlabelled")
          .Describe("Label, from TEST_LABEL or \"unlabelled\"."),
      Attribute::Int("weight")
          .Optional()
          .EnvDefault("TEST_WEIGHT", "5")
          .Describe("Weight, from TEST_WEIGHT or 5."),
      Attribute::String("secret").Optional().Sensitive().Describe("A sensitive value."),
      Attribute::String("zone").Optional().RequiresReplace().Describe(
          "A zone; changing it replaces the object."),
      Attribute::String("note").Optional().Computed().Describe("Set by create when not given."),
      Attribute::String("serial").Computed().Describe("Assigned by create."),
      Attribute::Int("revision").Computed().Describe("1 after create, +1 per update."),
  };
  addKnobs(s);
  return s;
}

// Has no `note` and no defaults, and serves two resource types, test_item and test_pinned.
plugin::Schema itemSchema() {
  plugin::Schema s = {
      Attribute::String("value").Required().Describe("The value."),
      Attribute::Int("count").Optional().Describe("A count."),
      Attribute::String("serial").Computed().Describe("Assigned by create."),
      Attribute::Int("revision").Computed().Describe("1 after create, +1 per update."),
  };
  addKnobs(s);
  return s;
}

plugin::Resource makeResource(const std::string& type, plugin::Schema schema,
                              std::string cannotReplaceReason = "") {
  plugin::Resource r;
  r.schema = std::move(schema);
  r.cannotReplaceReason = std::move(cannotReplaceReason);
  // Copies from r.schema, because `schema` was moved from above. The four lambdas share this one
  // object and keep it alive for as long as any of them exists.
  auto cb = std::make_shared<Callbacks>(Callbacks{type, r.schema});
  r.Create = [cb](ResourceData& rd, const plugin::Meta& m) { return cb->Create(rd, m); };
  r.Read = [cb](ResourceData& rd, const plugin::Meta& m) { return cb->Read(rd, m); };
  r.Update = [cb](ResourceData& rd, const plugin::Meta& m) { return cb->Update(rd, m); };
  r.Delete = [cb](ResourceData& rd, const plugin::Meta& m) { return cb->Delete(rd, m); };
  return r;
}

// Builds the Context that every later callback receives, and records the call and its settings in
// the store. The token appears there only as token_set.
absl::StatusOr<plugin::Meta> configure(ResourceData& rd) {
  auto c = std::make_shared<Context>(rd.GetString("store_path"));
  c->readMissingNotFound = rd.GetBool("read_missing_not_found");
  std::string failure = rd.GetString("fail_configure");
  absl::Status err = c->store.Update([&](json& doc) {
    doc["configure_calls"] = doc.value("configure_calls", 0) + 1;
    doc["config"] = {{"endpoint", rd.GetString("endpoint")},
                     {"retries", rd.GetInt("retries")},
                     {"verbose", rd.GetBool("verbose")},
                     {"token_set", !rd.GetString("token").empty()}};
    // Objects from an earlier run with the same file are kept.
    if (!doc.contains("objects")) doc["objects"] = json::object();
    return absl::OkStatus();
  });
  if (!err.ok()) return err;
  // Comes after the store update, so a configure that is made to fail is counted as well.
  if (!failure.empty()) {
    return plugin::WithHint(absl::FailedPreconditionError(failure),
                            rd.GetString("fail_configure_hint"));
  }
  logLine("configured for " + rd.GetString("endpoint"));
  // Wraps the shared pointer itself, which is the type Callbacks::ctx casts back to.
  return plugin::Meta(c);
}

plugin::ProviderDef Provider() {
  plugin::ProviderDef def;
  def.schema = {
      Attribute::String("endpoint").Required().EnvDefault("TEST_ENDPOINT").Describe("Endpoint."),
      Attribute::String("token")
          .Optional()
          .Sensitive()
          .EnvDefault("TEST_TOKEN")
          .Describe("A sensitive token."),
      Attribute::Int("retries").Optional().EnvDefault("TEST_RETRIES", "3").Describe("Retries."),
      Attribute::Bool("verbose")
          .Optional()
          .EnvDefault("TEST_VERBOSE", "false")
          .Describe("Verbose."),
      Attribute::String("store_path")
          .Required()
          .EnvDefault("TEST_STORE_PATH")
          .Describe("The JSON file holding the objects."),
      Attribute::String("fail_configure")
          .Optional()
          .Describe("When set, configure fails with this text."),
      Attribute::String("fail_configure_hint")
          .Optional()
          .Describe("The hint carried by the failure of fail_configure."),
      Attribute::Bool("read_missing_not_found")
          .Optional()
          .Describe("A read of an object missing from the store fails with NOT_FOUND."),
  };
  // The name is given twice: the key registers the type, and the argument goes into the ids and
  // the "type" entry of its objects.
  def.resources["test_object"] = makeResource("test_object", objectSchema());
  def.resources["test_item"] = makeResource("test_item", itemSchema());
  def.resources["test_pinned"] =
      makeResource("test_pinned", itemSchema(), "test_pinned objects stay where they are made");
  def.configure = configure;
  // Lets the framework end all sleeps, which the tests rely on when Stop runs out of patience or
  // the host dies.
  def.cancel = cancelAll;
  return def;
}

}  // namespace testprovider

int main(int argc, char** argv) {
  // Set before Serve, so that it is in force before any callback takes a lock.
  common::SetLockOrderChecks();  // as in the plugin it stands in for
  return plugin::Serve(argc, argv, testprovider::Provider);
}

// In-memory object store of the appliance simulator: the Ulex semantics (create, search, read,
// update, delete, next-available allocation, validation rules and error answers) without any
// HTTP. Every public operation is safe to call from several threads at once; one mutex guards
// the whole store, which also makes allocation atomic.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "common/mutex.h"

namespace ulexsim {

// Query members of a request in arrival order, already percent-decoded. A key written with a
// trailing "+" (as in "_return_fields+") keeps that "+".
using Params = std::vector<std::pair<std::string, std::string>>;

// What the store answers: an HTTP status and the JSON document of the answer body. Inside the
// store a status of 0 means "no error so far" for the checking steps.
struct Reply {
  int status = 200;
  nlohmann::json body;
};

// The families of error answers; each has its own "Error" prefix and "code" (README).
enum class ErrorKind { Conflict, Invalid, NotFound, Proto };

// An error answer {"Error": ..., "code": ..., "text": text} with the given status.
Reply MakeError(int status, ErrorKind kind, const std::string& text);

class Store {
 public:
  // `user` is the name that the userprofile object reports.
  explicit Store(std::string user);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One Ulex request. `object` is what follows "/ulex/v<version>/" in the path: an object type
  // or a reference. `data` is the decoded body (null when there was none).
  Reply Handle(const std::string& method, const std::string& object, const nlohmann::json& data,
               const Params& args);

  // The batch endpoint: runs every entry in order under one lock and answers one result per
  // entry (the entry's answer, or its error document).
  Reply Batch(const nlohmann::json& entries);

  // Loads a seed document (see simulator/README.md). Writable types go through the create path.
  absl::Status LoadSeed(const nlohmann::json& seed);

  // Every object with every field, grouped by object type.
  nlohmann::json Dump() const;

  // Removes one object behind the client's back; false when the reference is unknown.
  bool Remove(const std::string& ref);

 private:
  struct Record {
    std::string type;
    std::string ref;
    nlohmann::json fields;  // every member except "_ref"
  };

  Reply handleLocked(const std::string& method, const std::string& object,
                     const nlohmann::json& data, const Params& args)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply create(const std::string& type, const nlohmann::json& data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply search(const std::string& type, const nlohmann::json& data, const Params& args) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply readRef(const std::string& ref, const Params& args) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply update(const std::string& ref, const nlohmann::json& data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply remove(const std::string& ref) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Checks `fields` of an object of `type` and completes them (resolves next-available texts,
  // fills computed members). `self` is the record being updated, 0 on create; during an update
  // the old object is out of the indexes, so it neither conflicts with nor blocks itself.
  Reply prepare(const std::string& type, nlohmann::json& fields, uint64_t self)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply prepareNetwork(const std::string& type, nlohmann::json& fields, uint64_t self)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply prepareFixedAddress(nlohmann::json& fields) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply prepareHost(nlohmann::json& fields) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply prepareDnsRecord(const std::string& type, nlohmann::json& fields)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply prepareNamed(const std::string& type, nlohmann::json& fields, uint64_t self)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Lowest free address of network `cidr` in `view`, or an error reply.
  Reply nextAddress(const std::string& cidr, const std::string& view,
                    const std::set<uint32_t>& pending) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply nextNetwork(const std::string& funcText, nlohmann::json& fields, uint64_t self)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Replaces a next-available text in `value` by the address it allocates; checks the form.
  Reply resolveAddress(nlohmann::json& value, const std::set<uint32_t>& pending)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::string readablePart(const Record& r) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string newId() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void insert(Record r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void place(uint64_t seq, Record r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void erase(uint64_t seq) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void index(const Record& r, int delta) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool viewExists(const std::string& name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The network of `view` that contains `addr`, or nullptr.
  const Record* containingNetwork(uint32_t addr, const std::string& view) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void assignHostEntryRefs(Record& r, const Record* old) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  nlohmann::json project(const Record& r, const Params& args) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool matches(const Record& r, const nlohmann::json& criteria) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void seedReadOnlyDefaults() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Refuses a record of `type` at the name of `fields` that a CNAME would share.
  Reply checkNameFree(const std::string& type, const nlohmann::json& fields) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable common::Mutex mu_;
  const std::string user_;
  std::string userProfileRef_ ABSL_GUARDED_BY(mu_);
  uint64_t nextSeq_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t nextId_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Record> records_ ABSL_GUARDED_BY(mu_);  // creation order
  std::unordered_map<std::string, uint64_t> byRef_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::set<uint64_t>> byType_ ABSL_GUARDED_BY(mu_);
  // Entry reference of a host record address -> the host record.
  std::unordered_map<std::string, uint64_t> hostEntryRefs_ ABSL_GUARDED_BY(mu_);
  // Addresses in use: fixed addresses and host entries per network view, A/PTR in any view.
  std::map<std::string, std::multiset<uint32_t>> fixedTaken_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::multiset<uint32_t>> hostTaken_ ABSL_GUARDED_BY(mu_);
  std::multiset<uint32_t> dnsTaken_ ABSL_GUARDED_BY(mu_);
  // DNS names in use per (DNS view, lower-case name): how many CNAME records and how many
  // records of other kinds hold each. A CNAME shares its name with no other record.
  struct NameUse {
    int cnames = 0;
    int others = 0;
  };
  std::map<std::pair<std::string, std::string>, NameUse> dnsNames_ ABSL_GUARDED_BY(mu_);
  // Where the next address search of a network may start: every address below it was taken
  // when it was stored. Valid while `freed_` has not changed since (nothing was given back).
  struct Hint {
    uint32_t from = 0;
    uint64_t freed = 0;
  };
  std::map<std::pair<std::string, uint64_t>, Hint> hints_
      ABSL_GUARDED_BY(mu_);  // (view, base << 8 | prefix)
  uint64_t freed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace ulexsim

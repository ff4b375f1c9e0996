/*
 * Works out the held ids from two maps of address to id: one as read from STATE, the other a copy
 * with the journal replayed on it. The ids of both are joined, so a journal line can add an id but
 * cannot take away one read from STATE. ReadStateIds only turns the files into texts and leaves
 * the rest to StateIdsFromText.
 */
#include "tools/state_ids.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/read_file.h"

namespace ulexquery {

namespace {

using Json = nlohmann::json;
using Resources = std::map<std::string, std::string>;  // address -> id

// The largest state (or journal) read, as the host bounds its own reads.
constexpr uint64_t kMaxStateBytes = uint64_t{1} << 30;

// The file's text, none when it does not exist.
absl::StatusOr<std::optional<std::string>> readFile(const std::string& path) {
  absl::StatusOr<std::string> text = common::ReadRegularFile(path, kMaxStateBytes);
  // Only a missing file counts as none; an empty one is an empty text, which as STATE fails to
  // parse. Other read errors must not pass for a missing file, or its ids would silently be left
  // out.
  if (absl::IsNotFound(text.status())) return std::nullopt;
  if (!text.ok()) {
    return absl::FailedPreconditionError("cannot read " + path + ": " +
                                         std::string(text.status().message()));
  }
  return *std::move(text);
}

// One resource's address ("type.name") and id; false when it is not a
// resource object.
bool readResource(const Json& j, std::string& address, std::string& id) {
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto name = j.find("name");
  auto idIt = j.find("id");
  if (type == j.end() || name == j.end() || !type->is_string() || !name->is_string()) return false;
  address = type->get<std::string>() + "." + name->get<std::string>();
  // A resource without an id string is kept with an empty id: as a put it still replaces the id
  // the address had, and StateIdsFromText leaves empty ids out.
  id = idIt != j.end() && idIt->is_string() ? idIt->get<std::string>() : "";
  return true;
}

absl::Status readSnapshot(const std::string& text, const std::string& path, Resources& out) {
  const Json root = Json::parse(text, nullptr, false);
  auto invalid = [&](const std::string& why) {
    return absl::DataLossError("state " + path + " is not valid: " + why);
  };
  if (root.is_discarded() || !root.is_object()) return invalid("not a JSON object");
  auto resources = root.find("resources");
  if (resources == root.end()) return absl::OkStatus();
  if (!resources->is_array()) return invalid("resources is not a list");
  for (const Json& r : *resources) {
    std::string address, id;
    if (!readResource(r, address, id)) return invalid("a resource without a type and a name");
    out[address] = id;
  }
  return absl::OkStatus();
}

// Applies one journal line; false when it is not a journal entry.
bool applyLine(const Json& j, Resources& state) {
  if (!j.is_object()) return false;
  // The put is applied before the remove, so a line with both for one address ends with it gone.
  // Removing an unknown address is no error.
  if (auto put = j.find("put"); put != j.end()) {
    std::string address, id;
    if (!readResource(*put, address, id)) return false;
    state[address] = id;
  }
  if (auto remove = j.find("remove"); remove != j.end()) {
    if (!remove->is_string()) return false;
    state.erase(remove->get<std::string>());
  }
  return true;
}

absl::Status replayJournal(std::string_view text, const std::string& path, Resources& state) {
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t end = text.find('\n');
    // A line counts only once its newline is written, so even whole JSON without one is not
    // applied.
    if (end == std::string_view::npos) return absl::OkStatus();  // torn: never completed
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    // The line is already cut from text, so empty means it was the last one. Only broken JSON is
    // forgiven there: a last line that parses but whose put has no type is still DataLoss.
    if (j.is_discarded() && text.empty()) return absl::OkStatus();
    if (j.is_discarded() || !applyLine(j, state)) {
      return absl::DataLossError("state journal " + path + " line " + std::to_string(lineNo) +
                                 " is not valid");
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::set<std::string>> StateIdsFromText(const std::string* state,
                                                       const std::string* journal,
                                                       const std::string& path) {
  if (state == nullptr && journal == nullptr) {
    return absl::NotFoundError("state " + path + " not found (nor its journal)");
  }
  Resources snapshot;
  if (state != nullptr) {
    if (absl::Status err = readSnapshot(*state, path, snapshot); !err.ok()) return err;
  }
  Resources current = snapshot;
  if (journal != nullptr) {
    if (absl::Status err = replayJournal(*journal, path + ".journal", current); !err.ok()) {
      return err;
    }
  }
  std::set<std::string> ids;
  // If STATE maps an address to id1 and the journal puts it with id2, both ids are returned; if
  // the journal removes it, id1 stays. A resource put and removed within the journal alone leaves
  // nothing.
  for (const Resources* r : {&snapshot, &current}) {
    for (const auto& [address, id] : *r)
      if (!id.empty()) ids.insert(id);
  }
  return ids;
}

absl::StatusOr<std::set<std::string>> ReadStateIds(const std::string& path) {
  absl::StatusOr<std::optional<std::string>> state = readFile(path);
  if (!state.ok()) return state.status();
  absl::StatusOr<std::optional<std::string>> journal = readFile(path + ".journal");
  if (!journal.ok()) return journal.status();
  return StateIdsFromText(*state ? &**state : nullptr, *journal ? &**journal : nullptr, path);
}

}  // namespace ulexquery

/*
 * Turns a resource's configured attributes into concrete values and works out which of them must
 * be hidden. Resolution splits attributes into known values and names that can't be known yet;
 * ignored attributes are then put back to what the state holds. Sensitivity is computed over the
 * whole configuration, following references from resource to resource so that a secret stays
 * marked wherever it is copied.
 */
#include "host/plan/resolve.h"

#include <algorithm>

#include "host/run/graph.h"

namespace host {

// Edits both outputs in place, so it has to run after they are filled. Without prior state there
// is nothing to keep, and the configured values stand.
void KeepIgnoredChanges(const ResourceConfig& rc, const StateResource* prior, Json* values,
                        std::vector<std::string>* unknown) {
  if (!prior) return;
  for (const std::string& name : rc.ignoreChanges) {
    // An ignored attribute takes its prior value, so it must no longer count as unknown, even if
    // its expression can't be resolved yet.
    unknown->erase(std::remove(unknown->begin(), unknown->end(), name), unknown->end());
    auto kept = prior->attributes.find(name);
    if (kept == prior->attributes.end()) {
      // The state has no such attribute, so the configured value is dropped too; keeping it would
      // show up as a change.
      values->erase(name);
    } else {
      (*values)[name] = *kept;
    }
  }
}

// Each attribute ends in one of three ways: resolved into the returned object, listed in unknown,
// or left out because it resolved to null. The because map may be null; otherwise it gets the
// first reference in an unresolved value, as ADDRESS.ATTR.
Json ResolveConfig(const ResourceConfig& rc, const Lookup& lookup,
                   std::vector<std::string>* unknown, std::map<std::string, std::string>* because) {
  Json values = Json::object();
  for (const auto& [name, value] : rc.attributes) {
    std::optional<Json> v = Resolve(value, lookup);
    if (!v) {
      unknown->push_back(name);
      if (!because) continue;
      for (const auto& part : value.parts) {
        if (part.ref) {
          (*because)[name] = part.ref->address() + "." + part.ref->attr;
          break;
        }
      }
    } else if (!v->is_null()) {
      values[name] = std::move(*v);
    }
  }
  return values;
}

namespace {

// What each resource's references point at (ids carry no secret).
Deps referenceTargets(const Config& cfg) {
  // Entry i lists the indexes of the resources that resource i takes values from, in the order of
  // cfg.resources. An index can appear twice when several attributes refer to the same resource.
  Deps deps(cfg.resources.size());
  for (size_t i = 0; i < cfg.resources.size(); ++i) {
    for (const auto& [name, value] : cfg.resources[i].attributes) {
      for (const auto& part : value.parts) {
        if (!part.ref || part.ref->attr == "id") continue;
        auto target = cfg.index.find(part.ref->address());
        if (target != cfg.index.end()) deps[i].push_back(target->second);
      }
    }
  }
  return deps;
}

}  // namespace

std::vector<std::set<std::string>> SensitiveByReference(const Config& cfg,
                                                        const SchemaSensitive& sensitive) {
  std::vector<std::set<std::string>> out(cfg.resources.size());
  std::vector<std::string> names;
  names.reserve(cfg.resources.size());
  for (const ResourceConfig& rc : cfg.resources) names.push_back(rc.address);
  const Deps targets = referenceTargets(cfg);
  // The configuration refuses cycles, so there is an order; without one,
  // every value taken from another resource is hidden.
  absl::StatusOr<std::vector<size_t>> order = TopoOrder(targets, names);
  if (!order.ok()) {
    for (size_t i = 0; i < cfg.resources.size(); ++i) {
      for (const auto& [name, value] : cfg.resources[i].attributes) {
        if (value.hasReferences()) out[i].insert(name);
      }
    }
    return out;
  }
  // Targets have to be visited before the resources that refer to them, because the test below
  // reads out[target] as finished. If b copies a secret from a, and c copies that attribute from
  // b, then c is marked only because b was done first.
  for (size_t i : *order) {
    for (const auto& [name, value] : cfg.resources[i].attributes) {
      if (value.sensitive) {
        out[i].insert(name);  // a sensitive variable's value
        continue;
      }
      for (const auto& part : value.parts) {
        if (!part.ref || part.ref->attr == "id") continue;
        auto target = cfg.index.find(part.ref->address());
        if (target == cfg.index.end()) continue;
        const std::string& type = cfg.resources[target->second].type;
        // The source counts as sensitive either by its type's schema or because an earlier step
        // marked that attribute. One such part is enough to hide the whole value.
        if (sensitive(type, part.ref->attr) || out[target->second].count(part.ref->attr)) {
          out[i].insert(name);
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace host

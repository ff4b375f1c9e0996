// Code shared by the DNS record resources (A, PTR and CNAME). The kinds run
// the same read and delete flows, and A and PTR also the same create flow;
// what differs between them (record kind, field of the composed name, the
// wording of every text) lives in one table per kind.
//
// Private to the provider library. Nothing here keeps state: each call
// builds its own manager and attribute map.
#pragma once

#include <string>
#include <utility>

#include "ambrix/resources.h"
#include "attributes.h"
#include "axclient/object_manager.h"
#include "literal_checks.h"
#include "plugin/plugin.h"

namespace ambrix::dns {

// A record operation that yields a reference: the read gives the record's
// "_ref", the delete the reference text the appliance answered.
using RefOp = absl::StatusOr<std::string> (*)(const axclient::ObjectManager&,
                                              const std::string& ref);

// The texts and operations of one record kind. Log lines take the label;
// error formats take what their comment says, in that order.
struct RecordKind {
  const char* resourceType;  // "ambrix_a_record"
  const char* objectType;    // "record:a": the only kind its id may name
  LogLabel label;
  const char* createBegin;
  const char* createDone;
  const char* createFailed;  // A/PTR: cidr, error; CNAME: error
  const char* readBegin;
  const char* readDone;
  const char* readFailed;  // dns_view, error
  const char* updateRefused;
  const char* deleteBegin;
  const char* deleteDone;
  const char* deleteFailed;
  bool deleteFailedNamesErrorFirst;  // else dns_view, then error
  RefOp get;
  RefOp remove;
  // The record's name as the create composes it from the configured values.
  std::string (*recordName)(const plugin::ResourceData&);
};

// The VM tags of a record: "VM Name" always, "VM ID" only when given.
inline axclient::EA vmTags(const std::string& vmName, const std::string& vmID) {
  axclient::EA ea{{"VM Name", vmName}};
  if (!vmID.empty()) ea.emplace("VM ID", vmID);
  return ea;
}

// Reads the record back by the id and takes the id from the answer; nothing
// else of the answer is copied into the state.
inline absl::Status readRecord(const RecordKind& kind, plugin::ResourceData& d,
                               const plugin::Meta& m) {
  if (absl::Status err = checkIdType(d.Id(), kind.resourceType, {kind.objectType}); !err.ok())
    return err;
  kind.label.Log(kind.readBegin, d);
  const std::string dnsView = d.GetString("dns_view");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  absl::StatusOr<std::string> ref = kind.get(om, d.Id());
  if (!ref.ok()) return errorf(ref.status(), kind.readFailed, dnsView, ref.status().message());
  d.SetId(*ref);
  kind.label.Log(kind.readDone, d);
  return absl::OkStatus();
}

// An import's id must show the record the configuration describes: the
// reference's readable part (after the ":" that follows the "/") is the record's name, "/", its
// DNS view. The read copies nothing back, so no later plan would show a
// record adopted by a wrong id; its destroy would delete that record.
inline absl::Status checkImportedRef(const RecordKind& kind, const plugin::ResourceData& d) {
  if (absl::Status err = checkIdType(d.Id(), kind.resourceType, {kind.objectType}); !err.ok())
    return err;
  const std::string configured = kind.recordName(d) + "/" + d.GetString("dns_view");
  // The object type ("record:a") has a colon of its own.
  const size_t colon = d.Id().find(':', d.Id().find('/'));
  const std::string shown = colon == std::string::npos ? "" : d.Id().substr(colon + 1);
  if (shown == configured) return absl::OkStatus();
  return absl::InvalidArgumentError(axclient::Sprintf(
      "%s: the id %s shows the record %s, but the configuration describes %s (name/DNS view)",
      kind.resourceType, d.Id(), shown.empty() ? "(nothing)" : shown, configured));
}

// Deletes the record named by the id; on success the id is emptied, so the
// last line shows the label of a new resource.
inline absl::Status deleteRecord(const RecordKind& kind, plugin::ResourceData& d,
                                 const plugin::Meta& m) {
  if (absl::Status err = checkIdType(d.Id(), kind.resourceType, {kind.objectType}); !err.ok())
    return err;
  kind.label.Log(kind.deleteBegin, d);
  const std::string dnsView = d.GetString("dns_view");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  if (absl::Status err = kind.remove(om, d.Id()).status(); !err.ok()) {
    return kind.deleteFailedNamesErrorFirst
               ? errorf(err, kind.deleteFailed, err.message(), dnsView)
               : errorf(err, kind.deleteFailed, dnsView, err.message());
  }
  d.SetId("");
  kind.label.Log(kind.deleteDone, d);
  return absl::OkStatus();
}

// Records may not change: every attribute change is refused, nothing is sent.
inline absl::Status refuseUpdate(const RecordKind& kind) {
  return absl::UnimplementedError(kind.updateRefused);
}

// ---- A and PTR: records on an address, given or the next free one ----

// Creates the record: network view, DNS view, composed name, network,
// address (empty: the next free one), tags. Yields the new reference.
using CreateOp = absl::StatusOr<std::string> (*)(const axclient::ObjectManager&,
                                                 const std::string& netview,
                                                 const std::string& dnsView,
                                                 const std::string& name, const std::string& cidr,
                                                 const std::string& ipAddr, const axclient::EA& ea);

struct AddressRecordKind {
  RecordKind record;
  CreateOp create;
  const char* ipAddrDescription;
};

// The schema of both address records; only the ip_addr description differs.
// Records cannot be updated, so every attribute forces a replacement.
inline plugin::Schema addressRecordSchema(const char* ipAddrDescription) {
  return {
      attrs::networkViewName().RequiresReplace(),
      attrs::vmName().Required().RequiresReplace(),
      attrs::cidr().RequiresReplace(),
      attrs::zone().Required().RequiresReplace(),
      attrs::dnsView().Default(std::string("default")).RequiresReplace(),
      // Required, yet "" is a valid value: it asks for the next free address.
      plugin::Attribute::String("ip_addr")
          .Required()
          .RequiresReplace()
          .IfMissing("write \"ip_addr\": \"\" to ask for the next free address of the network "
                     "in \"cidr\"")
          .Describe(ipAddrDescription),
      attrs::vmID().RequiresReplace(),
      attrs::tenantID().RequiresReplace(),
  };
}

// vm_name, a dot, zone: joined as given, the appliance judges the name.
inline std::string addressRecordName(const plugin::ResourceData& d) {
  return d.GetString("vm_name") + "." + d.GetString("zone");
}

// The network goes out only in the request for the next free address.
inline std::vector<std::string> checkAddressRecord(const plugin::ResourceData& d) {
  std::vector<std::string> found;
  if (d.GetString("ip_addr").empty()) {
    checks::checkNetwork(d, "cidr", &found);
  } else {
    checks::checkIPv4(d, "ip_addr", &found);
  }
  return found;
}

inline absl::Status createAddressRecord(const AddressRecordKind& kind, plugin::ResourceData& d,
                                        const plugin::Meta& m) {
  const RecordKind& rk = kind.record;
  rk.label.Log(rk.createBegin, d);
  const std::string netview = d.GetString("network_view_name");
  const std::string ipAddr = d.GetString("ip_addr");
  const std::string cidr = d.GetString("cidr");
  const std::string vmID = d.GetString("vm_id");
  const std::string dnsView = d.GetString("dns_view");
  const axclient::EA ea = vmTags(d.GetString("vm_name"), vmID);
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  const std::string name = addressRecordName(d);
  absl::StatusOr<std::string> ref = kind.create(om, netview, dnsView, name, cidr, ipAddr, ea);
  if (!ref.ok()) return errorf(ref.status(), rk.createFailed, cidr, ref.status().message());
  d.SetId(*ref);
  rk.label.Log(rk.createDone, d);
  return readRecord(rk, d, m);
}

inline plugin::Resource addressRecordResource(const AddressRecordKind& kind,
                                              plugin::ResourceFunc create,
                                              plugin::ResourceFunc read,
                                              plugin::ResourceFunc update,
                                              plugin::ResourceFunc remove) {
  return plugin::Resource{
      .schema = addressRecordSchema(kind.ipAddrDescription),
      .Create = std::move(create),
      .Read = std::move(read),
      .Update = std::move(update),
      .Delete = std::move(remove),
      // The record's name and its DNS view.
      .identity = {"vm_name", "zone", "dns_view"},
      .CheckConfig = checkAddressRecord,
      .CheckImport =
          [&kind](const plugin::ResourceData& d) { return checkImportedRef(kind.record, d); },
  };
}

}  // namespace ambrix::dns

// "ambrix_cname_record": an alias in a zone pointing to a canonical name. It
// cannot be updated (every attribute forces a replacement); the state id is
// the record's reference.
#include "ambrix/resources.h"
#include "attributes.h"
#include "dns_record_common.h"

namespace ambrix {
namespace {

// The alias is taken as already qualified when the zone occurs anywhere in it
// (case-sensitive; an empty zone always occurs).
std::string cnameRecordName(const std::string& alias, const std::string& zone) {
  if (alias.find(zone) != std::string::npos) return alias;
  return alias + "." + zone;
}

// Used by the create callback and, as recordName, by the shared record code, so both derive the
// same name from the same attributes.
std::string configuredName(const plugin::ResourceData& d) {
  return cnameRecordName(d.GetString("alias"), d.GetString("zone"));
}

// The texts are format strings, so their placeholders must match the arguments. deleteFailed names
// the error first and the dns view second, which is what deleteFailedNamesErrorFirst states;
// changing one without the other would swap the two in the message.
const dns::RecordKind kCNAMERecord{
    .resourceType = "ambrix_cname_record",
    .objectType = "record:cname",
    .label = kCNAMERecordLabel,
    .createBegin = "[DEBUG] %s: Beginning to create CNAME record ",
    .createDone = "[DEBUG] %s: Creation of CNAME Record complete",
    .createFailed = "Error creating CNAME Record : %s",
    .readBegin = "[DEBUG] %s: Begining to Get CNAME Record",
    .readDone = "[DEBUG] %s: Completed reading required CNAME Record ",
    .readFailed = "Getting CNAME RECORD failed from dns view(%s) : %s",
    .updateRefused = "updating CNAME record is not supported",
    .deleteBegin = "[DEBUG] %s: Beginning Deletion of CNAME Record",
    .deleteDone = "[DEBUG] %s: Deletion of CNAME Record complete",
    .deleteFailed = "Deletion of CNAME Record failed with %s from dns view %s",
    .deleteFailedNamesErrorFirst = true,
    .get =
        [](const axclient::ObjectManager& om, const std::string& ref) {
          auto rec = om.GetCNAMERecordByRef(ref);
          // Passes on the reference alone, or the status of the failed lookup, so that the shared
          // code needs no CNAME type.
          return rec.ok() ? absl::StatusOr<std::string>(rec->Ref) : rec.status();
        },
    .remove = [](const axclient::ObjectManager& om,
                 const std::string& ref) { return om.DeleteCNAMERecord(ref); },
    .recordName = configuredName,
};

}  // namespace

plugin::Resource resourceCNAMERecord() {
  using plugin::Attribute;
  // An attribute added here needs RequiresReplace as well: without it a change would be planned as
  // an update, and resourceCNAMERecordUpdate refuses them all. The lambda in CheckImport supplies
  // the record kind, which the callback's signature has no room for.
  return plugin::Resource{
      .schema =
          {
              attrs::zone().Required().RequiresReplace(),
              attrs::dnsView().Default(std::string("default")).RequiresReplace(),
              Attribute::String("canonical")
                  .Required()
                  .RequiresReplace()
                  .Describe("The Canonical name for the record."),
              Attribute::String("alias").Required().RequiresReplace().Describe(
                  "The alias name for the record."),
              attrs::vmID("Instance id.").RequiresReplace(),
              attrs::tenantID().RequiresReplace(),
          },
      .Create = resourceCNAMERecordCreate,
      .Read = resourceCNAMERecordGet,
      .Update = resourceCNAMERecordUpdate,
      .Delete = resourceCNAMERecordDelete,
      .identity = {"alias", "zone", "dns_view"},
      .CheckImport =
          [](const plugin::ResourceData& d) { return dns::checkImportedRef(kCNAMERecord, d); },
  };
}

absl::Status resourceCNAMERecordCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  kCNAMERecord.label.Log(kCNAMERecord.createBegin, d);
  const std::string dnsView = d.GetString("dns_view");
  const std::string canonical = d.GetString("canonical");
  // Built by the same function as the table's recordName, so the name sent is the name used for
  // this record elsewhere.
  const std::string name = configuredName(d);
  // The canonical name stands for the machine in the tags.
  const axclient::EA ea = dns::vmTags(canonical, d.GetString("vm_id"));
  // Fails when the provider has not been configured; nothing has been sent by then.
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  auto rec = om.CreateCNAMERecord(canonical, name, dnsView, ea);
  if (!rec.ok()) return errorf(rec.status(), kCNAMERecord.createFailed, rec.status().message());
  // Set before the read-back, so that a read that fails still leaves the id of the record just
  // created in the state.
  d.SetId(rec->Ref);
  kCNAMERecord.label.Log(kCNAMERecord.createDone, d);
  return resourceCNAMERecordGet(d, m);
}

absl::Status resourceCNAMERecordGet(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::readRecord(kCNAMERecord, d, m);
}

// Needs neither state nor Connector; the refusal text comes from the table.
absl::Status resourceCNAMERecordUpdate(plugin::ResourceData&, const plugin::Meta&) {
  return dns::refuseUpdate(kCNAMERecord);
}

absl::Status resourceCNAMERecordDelete(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::deleteRecord(kCNAMERecord, d, m);
}

}  // namespace ambrix

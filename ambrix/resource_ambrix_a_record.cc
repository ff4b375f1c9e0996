// "ambrix_a_record": a DNS A record for a virtual machine, named vm_name.zone,
// on a given address or the next free one of a network. It cannot be
// updated; the state id is the record's reference.
#include "ambrix/resources.h"
#include "dns_record_common.h"

namespace ambrix {
namespace {

// Describes the A record as a table of texts and appliance calls, and leaves the work to the
// shared dns functions. resourceARecord builds the resource from this table and the four callbacks
// below it, and each callback hands the table on to one dns function. Create passes the whole
// table, since placing an address takes a network or an address; read, update and delete pass the
// inner record part.
const dns::AddressRecordKind kARecord{
    .record = {
        .resourceType = "ambrix_a_record",
        .objectType = "record:a",
        .label = kARecordLabel,
        .createBegin = "[DEBUG] %s: Beginning to create A record from  required network block",
        .createDone = "[DEBUG] %s: Creation of A Record complete",
        .createFailed = "Error creating A Record from network block(%s): %s",
        .readBegin = "[DEBUG] %s: Begining to Get A Record",
        .readDone = "[DEBUG] %s: Completed reading required A Record ",
        .readFailed = "Getting A record failed from dns view (%s) : %s",
        .updateRefused = "updating A record is not supported",
        .deleteBegin = "[DEBUG] %s: Beginning Deletion of A Record",
        .deleteDone = "[DEBUG] %s: Deletion of A Record complete",
        .deleteFailed = "Deletion of A Record failed from dns view(%s) : %s",
        .deleteFailedNamesErrorFirst = false,
        .get =
            [](const axclient::ObjectManager& om, const std::string& ref) {
              auto rec = om.GetARecordByRef(ref);
              // The type is spelled out so that both arms of the conditional agree: a reference on
              // success, the unchanged status on failure. The other fields of the record are
              // dropped here.
              return rec.ok() ? absl::StatusOr<std::string>(rec->Ref) : rec.status();
            },
        .remove = [](const axclient::ObjectManager& om,
                     const std::string& ref) { return om.DeleteARecord(ref); },
        .recordName = dns::addressRecordName,
    },
    .create =
        [](const axclient::ObjectManager& om, const std::string& netview,
           const std::string& dnsView, const std::string& name, const std::string& cidr,
           const std::string& ipAddr, const axclient::EA& ea) {
          auto rec = om.CreateARecord(netview, dnsView, name, cidr, ipAddr, ea);
          // Create reports the new record in the same form as the get above, by its reference
          // alone.
          return rec.ok() ? absl::StatusOr<std::string>(rec->Ref) : rec.status();
        },
    .ipAddrDescription =
        "IP address your instance in cloud.For static allocation ,set this field with valid IP. "
        "For dynamic allocation, leave this field empty.",
};

}  // namespace

plugin::Resource resourceARecord() {
  return dns::addressRecordResource(kARecord, resourceARecordCreate, resourceARecordGet,
                                    resourceARecordUpdate, resourceARecordDelete);
}

absl::Status resourceARecordCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::createAddressRecord(kARecord, d, m);
}

absl::Status resourceARecordGet(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::readRecord(kARecord.record, d, m);
}

// The parameters are unnamed because neither the state nor the Connector is used: the refusal
// sends nothing and does not depend on a configured provider.
absl::Status resourceARecordUpdate(plugin::ResourceData&, const plugin::Meta&) {
  return dns::refuseUpdate(kARecord.record);
}

absl::Status resourceARecordDelete(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::deleteRecord(kARecord.record, d, m);
}

}  // namespace ambrix

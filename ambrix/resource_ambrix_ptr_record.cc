// "ambrix_ptr_record": a DNS PTR record pointing an address back to the
// virtual machine's vm_name.zone, on a given address or the next free one of
// a network. It cannot be updated; the state id is the record's reference.
#include "ambrix/resources.h"
#include "dns_record_common.h"

namespace ambrix {
namespace {

const dns::AddressRecordKind kPTRRecord{
    .record = {
        .resourceType = "ambrix_ptr_record",
        .objectType = "record:ptr",
        .label = kPTRRecordLabel,
        .createBegin = "[DEBUG] %s: Beginning to create PTR record from  required network block",
        .createDone = "[DEBUG] %s: Creation of PTR Record complete",
        .createFailed = "Error creating PTR Record from network block(%s): %s",
        .readBegin = "[DEBUG] %s: Begining to Get PTR Record",
        .readDone = "[DEBUG] %s: Completed reading required PTR Record ",
        .readFailed = "Getting PTR Record from dns view (%s) failed : %s",
        .updateRefused = "updating a PTR record is not supported",
        .deleteBegin = "[DEBUG] %s: Beginning Deletion of PTR Record",
        .deleteDone = "[DEBUG] %s: Deletion of PTR Record complete",
        .deleteFailed = "Deletion of PTR Record failed from dns view(%s) : %s",
        .deleteFailedNamesErrorFirst = false,
        .get =
            [](const axclient::ObjectManager& om, const std::string& ref) {
              auto rec = om.GetPTRRecordByRef(ref);
              return rec.ok() ? absl::StatusOr<std::string>(rec->Ref) : rec.status();
            },
        .remove = [](const axclient::ObjectManager& om,
                     const std::string& ref) { return om.DeletePTRRecord(ref); },
        .recordName = dns::addressRecordName,
    },
    .create =
        [](const axclient::ObjectManager& om, const std::string& netview,
           const std::string& dnsView, const std::string& name, const std::string& cidr,
           const std::string& ipAddr, const axclient::EA& ea) {
          // An empty ipAddr stands for dynamic allocation, with cidr naming the network to take
          // the address from.
          auto rec = om.CreatePTRRecord(netview, dnsView, name, cidr, ipAddr, ea);
          return rec.ok() ? absl::StatusOr<std::string>(rec->Ref) : rec.status();
        },
    .ipAddrDescription =
        "IP address your instance in cloud.For static allocation ,set the field with valid IP. "
        "For dynamic allocation, leave this field empty.",
};

}  // namespace

// The four callbacks have the same signature, so their order in this call has to be kept by hand.
plugin::Resource resourcePTRRecord() {
  return dns::addressRecordResource(kPTRRecord, resourcePTRRecordCreate, resourcePTRRecordGet,
                                    resourcePTRRecordUpdate, resourcePTRRecordDelete);
}

absl::Status resourcePTRRecordCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  // Takes the whole table, because the create function lies outside its record part; the other
  // callbacks need that part alone.
  return dns::createAddressRecord(kPTRRecord, d, m);
}

absl::Status resourcePTRRecordGet(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::readRecord(kPTRRecord.record, d, m);
}

absl::Status resourcePTRRecordUpdate(plugin::ResourceData&, const plugin::Meta&) {
  // Receives neither the resource data nor the metadata, so a refused update cannot alter the
  // state or reach the appliance.
  return dns::refuseUpdate(kPTRRecord.record);
}

absl::Status resourcePTRRecordDelete(plugin::ResourceData& d, const plugin::Meta& m) {
  return dns::deleteRecord(kPTRRecord.record, d, m);
}

}  // namespace ambrix

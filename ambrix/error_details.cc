#include "error_details.h"

#include <string>
#include <utility>

#include "ambrix/resources.h"

namespace ambrix {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// "45s", "4m0s".
std::string duration(std::chrono::seconds s) {
  const long total = static_cast<long>(s.count());
  if (total < 60) return std::to_string(total) + "s";
  return std::to_string(total / 60) + "m" + std::to_string(total % 60) + "s";
}

std::string timedOutHint(const std::string& where, const axclient::TransportConfig& transport,
                         const CheckTally* tally) {
  const std::string limit = std::to_string(transport.HttpRequestTimeout) + " seconds";
  const std::string setting =
      "the provider setting \"connect_timeout\" (CONNECT_TIMEOUT): raise it, or check that the "
      "server and port are the appliance's.";
  if (!tally) {
    return "The appliance at " + where + " did not answer within " + limit +
           ", the limit per request set by " + setting;
  }
  return "The appliance at " + where + " did not answer: the connection check sent its request " +
         std::to_string(tally->sends) + (tally->sends == 1 ? " time" : " times") + " in " +
         duration(tally->took) + ", waiting up to " + limit + " each time, the limit set by " +
         setting;
}

// How to mend a failed exchange whose cause a setting decides; "" otherwise.
std::string exchangeHint(const absl::Status& err, const axclient::HostConfig& host,
                         const axclient::TransportConfig& transport, const CheckTally* tally) {
  const std::string where = quoted(host.Host) + " port " + host.Port;
  switch (axclient::ExchangeFailureOf(err)) {
    case axclient::ExchangeFailure::kCertificate:
      return "The appliance's certificate is not one this machine trusts: point SSL_CERT_FILE "
             "at a PEM file holding the certificate that signed it (or the appliance's own), or "
             "set the provider setting \"sslmode\" (SSLMODE) to true to accept an unverifiable "
             "certificate.";
    case axclient::ExchangeFailure::kRefused:
      return "Nothing accepted the connection at " + where +
             ": check the provider settings \"server\" and \"port\" (AMBRIX_SERVER, PORT) and "
             "that the appliance is up.";
    case axclient::ExchangeFailure::kUnresolved:
      return "The server name " + quoted(host.Host) +
             " does not resolve: check the provider setting \"server\" (AMBRIX_SERVER).";
    case axclient::ExchangeFailure::kTimedOut:
      return timedOutHint(where, transport, tally);
    case axclient::ExchangeFailure::kNone:
      break;
  }
  return "";
}

template <class Func>
Func explaining(Func f) {
  if (!f) return f;
  return [f = std::move(f)](plugin::ResourceData& d, const plugin::Meta& m) {
    absl::Status err = f(d, m);
    const axclient::Connector* c = connectorFrom(m);
    return c ? Explained(std::move(err), c->HostConfig(), c->TransportConfig()) : err;
  };
}

}  // namespace

absl::Status Explained(absl::Status err, const axclient::HostConfig& host,
                       const axclient::TransportConfig& transport, const CheckTally* tally) {
  if (err.ok()) return err;
  if (std::string said = axclient::ApplianceTextOf(err); !said.empty()) {
    err = plugin::WithRemoteMessage(std::move(err), said);
  }
  if (plugin::HintOf(err).empty()) {
    const std::string hint = exchangeHint(err, host, transport, tally);
    err = plugin::WithHint(std::move(err), hint);
  }
  return err;
}

plugin::Resource Explaining(plugin::Resource r) {
  r.Create = explaining(std::move(r.Create));
  r.Read = explaining(std::move(r.Read));
  r.Update = explaining(std::move(r.Update));
  r.Delete = explaining(std::move(r.Delete));
  return r;
}

plugin::ResourceFunc NetworkViewCreateNamingImport(plugin::ResourceFunc create) {
  return [create = std::move(create)](plugin::ResourceData& d, const plugin::Meta& m) {
    absl::Status err = create(d, m);
    // Only a refusal by the appliance can mean the name is taken; a lost
    // answer or a failed read after the create is another matter.
    if (!absl::IsFailedPrecondition(err) || !d.Id().empty()) return err;
    absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
    if (!manager.ok()) return err;
    const std::string name = d.GetString("network_view_name");
    auto found = manager->GetNetworkView(name);
    if (found.ok() && *found && (*found)->Name == name) return plugin::WithImportId(err, name);
    return err;
  };
}

}  // namespace ambrix

// plugin-host validate: the configuration against the plugin's schemas and
// the static rules of plan, without configuring the provider. Nothing goes
// to the appliance and no state is read or locked.
#pragma once

#include <ostream>

#include "host/config.h"
#include "host/options.h"
#include "host/session.h"
#include "host/stop_request.h"

namespace host {

// The errors of cfg against the schemas of `session` (loaded), reported to
// `report`: unknown resource types and attributes, references to unknown
// attributes, computed attributes that are set, values of the wrong type,
// missing required attributes, the provider's settings likewise, and what
// the plugin's own validation refuses in values that are known without
// applying anything. True when there is none.
bool ValidateConfig(Session& session, const Config& cfg, RunReport& report);

// The same checks without the plugin's validation, so without a call: run
// before the provider is configured, a mistake is reported as such even
// when the appliance cannot be reached.
bool CheckConfigStatically(const Session& session, const Config& cfg, RunReport& report);

// The command: exit status 0 when the configuration is valid, 1 otherwise.
int RunValidate(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err);

}  // namespace host

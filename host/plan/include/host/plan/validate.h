// The configuration against the plugin's schemas and the static rules of
// plan, without configuring the provider: what plugin-host validate runs.
#pragma once

#include "host/plan/config.h"
#include "host/run/run_report.h"
#include "host/session/session.h"

namespace host {

// The errors of cfg against the schemas of `session` (loaded), reported to
// `report`: unknown resource types and attributes, references to unknown
// attributes, computed attributes that are set, values of the wrong type,
// missing required attributes, the provider's settings likewise, and what
// the plugin's own validation refuses in values that are known without
// applying anything, and literals that name an object another resource of
// cfg manages where the schema asks for a reference (CheckLiteralReferences).
// True when there is none.
bool ValidateConfig(Session& session, const Config& cfg, RunReport& report);

// The same checks without the plugin's validation, so without a call: run
// before the provider is configured, a mistake is reported as such even
// when the appliance cannot be reached.
bool CheckConfigStatically(const Session& session, const Config& cfg, RunReport& report);

// Only the literals that name an object another resource of cfg manages,
// where the schema marks that a reference belongs (see literal_refs.h);
// each reported naming the reference to write. A targeted destroy runs it:
// the dependency such a literal hides would let the destroy of that object
// delete this resource's object unannounced. True when there is none.
bool CheckLiteralReferences(const Session& session, const Config& cfg, RunReport& report);

}  // namespace host

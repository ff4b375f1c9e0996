// The provider definition served to the host.
#pragma once

#include "plugin/plugin.h"

namespace ambrix {

// The configuration schema, the resource table and providerConfigure.
plugin::ProviderDef Provider();

}  // namespace ambrix

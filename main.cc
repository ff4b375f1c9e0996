// The plugin's entry point: the framework takes over the process.
#include "ambrix/provider.h"
#include "plugin/plugin.h"

int main() { return plugin::Serve(ambrix::Provider); }

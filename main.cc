// The plugin's entry point: the framework takes over the process.
#include <cstdlib>

#include "ambrix/provider.h"
#include "plugin/plugin.h"

int main() {
  // libcurl's LDAP and RTMP libraries bring gnutls, whose initialisation at
  // load time costs about 0.9 MB resident. The provider speaks only HTTPS,
  // and both libraries initialise gnutls themselves when they need it. Set
  // before any thread starts and before libcurl is loaded, unless the user
  // chose.
  setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  return plugin::Serve(ambrix::Provider);
}

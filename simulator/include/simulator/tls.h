// TLS material of the simulator: a self-signed certificate made at start and the server context.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace ulexsim {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Writes a new self-signed certificate (EC P-256 key; subject alternative names IP:127.0.0.1
// and DNS:localhost; valid for one year) to `dir`/cert.pem and its key to `dir`/key.pem, the
// key file readable by its owner only. The directory must exist.
absl::Status WriteSelfSignedCertificate(const std::string& dir);

// A TLS server context serving the PEM certificate chain and key of the two files.
absl::StatusOr<SslCtxPtr> MakeServerContext(const std::string& certFile,
                                            const std::string& keyFile);

}  // namespace ulexsim

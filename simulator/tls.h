// TLS material of the simulator: a self-signed certificate made at start and the server context.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "simulator/error.h"

namespace ulexsim {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Writes a new self-signed certificate (EC P-256 key; subject alternative names IP:127.0.0.1
// and DNS:localhost; valid for one year) to `dir`/cert.pem and its key to `dir`/key.pem, the
// key file readable by its owner only. The directory must exist.
Error WriteSelfSignedCertificate(const std::string& dir);

// A TLS server context serving the PEM certificate chain and key of the two files.
std::pair<SslCtxPtr, Error> MakeServerContext(const std::string& certFile,
                                              const std::string& keyFile);

}  // namespace ulexsim

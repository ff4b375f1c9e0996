/*
 * Makes an EC key and a self-signed certificate for localhost, writes both as PEM files, and loads
 * such files into a TLS server context. WriteSelfSignedCertificate builds the certificate in
 * memory before it opens a file, so a failure up to that point leaves existing files untouched.
 * MakeServerContext reads from paths, so the files must be written first. OpenSSL failures become
 * statuses through sslError, and the unique_ptr deleters release objects and files on early
 * returns.
 */
#include "simulator/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace ulexsim {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The text of the most recent OpenSSL error, for messages.
std::string sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Leftover entries would otherwise show up in the message of a later, unrelated failure.
  ERR_clear_error();
  return what + ": " + buf;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate because it signs itself. The "hash" key identifier
  // is computed from this certificate's public key, so the key must be set before that extension
  // is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // The certificate gets its own copy, so ext is freed here whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::unique_ptr<X509, X509Free> makeCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero: 2 means version 3, which extensions require.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Starting an hour in the past lets a client whose clock is somewhat behind accept the
  // certificate at once.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                        0) == 1;
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  ok = ok && addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  ok = ok && addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  ok = ok && addExtension(cert.get(), NID_subject_key_identifier, "hash");
  ok = ok && addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the fields and extensions set above. It
  // returns the signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

// Opens `path` for writing with the given mode, also when the file already exists.
std::unique_ptr<FILE, FileClose> openForWrite(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // The mode given to open counts only for a new file and is cut by the umask; fchmod applies it
  // exactly, to an existing file as well.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  // After a successful fdopen the FILE owns the descriptor; after a failed one it still has to be
  // closed here.
  if (!f) ::close(fd);
  return std::unique_ptr<FILE, FileClose>(f);
}

}  // namespace

absl::Status WriteSelfSignedCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return absl::InternalError(sslError("cannot generate the key"));
  auto cert = makeCertificate(key.get());
  if (!cert) return absl::InternalError(sslError("cannot build the certificate"));
  auto keyFile = openForWrite(dir + "/key.pem", 0600);
  if (!keyFile)
    return absl::Status(absl::ErrnoToStatusCode(errno), "cannot write " + dir + "/key.pem");
  if (PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return absl::InternalError(sslError("cannot write the key"));
  }
  auto certFile = openForWrite(dir + "/cert.pem", 0644);
  if (!certFile)
    return absl::Status(absl::ErrnoToStatusCode(errno), "cannot write " + dir + "/cert.pem");
  if (PEM_write_X509(certFile.get(), cert.get()) != 1) {
    return absl::InternalError(sslError("cannot write the certificate"));
  }
  // Small writes stay in the stdio buffer, so a full disk may show only here. The deleter ignores
  // what fclose returns.
  if (std::fflush(keyFile.get()) != 0 || std::fflush(certFile.get()) != 0) {
    return absl::InternalError("cannot write the certificate files in " + dir);
  }
  return absl::OkStatus();
}

absl::StatusOr<SslCtxPtr> MakeServerContext(const std::string& certFile,
                                            const std::string& keyFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return absl::InternalError(sslError("cannot create the TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return absl::InvalidArgumentError(sslError("cannot load the certificate " + certFile));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return absl::InvalidArgumentError(sslError("cannot load the key " + keyFile));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return absl::InvalidArgumentError(sslError("the key does not match the certificate"));
  }
  return ctx;
}

}  // namespace ulexsim

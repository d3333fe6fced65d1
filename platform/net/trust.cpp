/*
 * Evaluates a server's certificate chain with OpenSSL and turns the result into a status. The
 * first certificate is the one under test; the rest are offered as untrusted links for building a
 * path, while roots come from the system's store and the extra anchors. The host is set on the
 * verification context before verifying, so chain and name are checked in one pass. Failures fall
 * into three codes: wrong host, outside the validity period, or not trusted.
 */
#include "platform/net/trust.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace platform::net {
namespace {

// Lets unique_ptr release certificates, so early returns do not leak them.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCertificate(const Bytes& bytes) {
  // d2i_X509 advances the pointer it is given, so it gets a copy. If the bytes are not DER they
  // are read again as PEM; null means neither worked.
  const unsigned char* p = bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (cert) return cert;
  // The BIO reads the caller's bytes in place, so they must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool isIPAddress(const std::string& host) {
  // Sized for an IPv6 address, which leaves room for the four bytes of an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error trustError(int64_t code, const std::string& text) {
  return Error(kOSStatusErrorDomain, code, text);
}

}  // namespace

Trust::Trust(std::string host, std::vector<Bytes> chain, std::vector<Bytes> anchors)
    : host_(std::move(host)), chain_(std::move(chain)), anchors_(std::move(anchors)) {}

Status Trust::evaluate() const {
  if (chain_.empty()) return trustError(kErrSecNotTrusted, "No certificate was presented");
  X509Ptr leaf = parseCertificate(chain_.front());
  if (!leaf) return trustError(kErrSecNotTrusted, "The server certificate could not be read");

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // Declared after leaf, store and untrusted because it points to them: destruction in reverse
  // order frees the context first.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) return trustError(kErrSecNotTrusted, "Out of memory");
  X509_STORE_set_default_paths(store.get());
  for (const auto& anchor : anchors_) {
    // The store takes its own reference, so the local pointer may free its own. An anchor that
    // cannot be parsed is skipped.
    if (X509Ptr cert = parseCertificate(anchor)) X509_STORE_add_cert(store.get(), cert.get());
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    // Pushing takes no reference, so ownership is released to the stack, whose deleter frees its
    // certificates. Starts at 1 because the leaf is passed separately.
    if (X509Ptr cert = parseCertificate(chain_[i])) sk_X509_push(untrusted.get(), cert.release());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return trustError(kErrSecNotTrusted, "Cannot start the evaluation");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Certificates list addresses and names in different kinds of entry, so an IP host needs the
  // address check rather than the name check.
  if (isIPAddress(host_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int reason = X509_STORE_CTX_get_error(ctx.get());
  const std::string text = X509_verify_cert_error_string(reason);
  switch (reason) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return trustError(kErrSecHostNameMismatch, text);
    // A certificate that is not valid yet shares the code for an expired one; the text tells them
    // apart.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return trustError(kErrSecCertificateExpired, text);
    default:
      return trustError(kErrSecNotTrusted, text);
  }
}

}  // namespace platform::net

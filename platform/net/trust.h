// Server trust: a presented certificate chain and its evaluation by OpenSSL against the
// system's roots, any extra anchors, and the host name.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::net {

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr int64_t kErrSecNotTrusted = -67843;
inline constexpr int64_t kErrSecHostNameMismatch = -67602;
inline constexpr int64_t kErrSecCertificateExpired = -67818;

class Trust {
 public:
  // `chain` is DER, leaf first; `anchors` PEM or DER.
  Trust(std::string host, std::vector<Bytes> chain, std::vector<Bytes> anchors = {});

  const std::string& host() const { return host_; }
  const std::vector<Bytes>& certificates() const { return chain_; }
  void setAnchorCertificates(std::vector<Bytes> anchors) { anchors_ = std::move(anchors); }

  // Succeeds when the chain leads to a trusted root and names the host (or its IP address).
  Status evaluate() const;

 private:
  std::string host_;
  std::vector<Bytes> chain_;
  std::vector<Bytes> anchors_;
};

}  // namespace platform::net

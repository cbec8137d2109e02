#pragma once
// The openssl command line as an outside judge of certificate and key bytes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/testing/test_util.h"

namespace velkrin::testing {

inline void write_bytes(const std::filesystem::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string shell_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Writes a DER certificate as <dir>/cert.pem through `openssl x509`.
inline bool der_cert_to_pem(ByteView der, const std::filesystem::path& dir) {
  write_bytes(dir / "cert.der", der);
  return run_capture("openssl x509 -inform DER -in " + shell_quote(dir / "cert.der") + " -out " +
                     shell_quote(dir / "cert.pem") + " 2>/dev/null")
      .has_value();
}

// SHA-256 of the certificate's public key as openssl extracts it, in hex:
// openssl x509 -pubkey -noout -in cert.pem | openssl pkey -pubin -outform DER | sha256sum
// (a failing openssl gives the hash of nothing, which no real key has)
inline std::optional<std::string> openssl_spki_sha256_hex(const std::filesystem::path& cert_pem) {
  auto out = run_capture("openssl x509 -pubkey -noout -in " + shell_quote(cert_pem) +
                         " | openssl pkey -pubin -outform DER | sha256sum");
  if (!out || out->size() < 64) return std::nullopt;
  return out->substr(0, 64);
}

// The same hash in standard Base64.
inline std::optional<std::string> openssl_spki_sha256_base64(const std::filesystem::path& cert_pem) {
  auto out = run_capture("openssl x509 -pubkey -noout -in " + shell_quote(cert_pem) +
                         " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64");
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return out;
}

}  // namespace velkrin::testing

/*
 * Checks the DER reader on hand-written bytes, then the pin on whole certificates. Good
 * certificates come from the openssl command, from libcrypto calls or from generate_tls_identity;
 * the pins of the first two kinds are compared with openssl's own result for the same certificate.
 * Malformed ones are mostly put together with der and cat, and the last test also shows that the
 * same building blocks in the right order are accepted.
 */
#include "core/keystore/certificate_pin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "core/crypto/hash.h"
#include "core/fs/atomic_file.h"
#include "core/keystore/tls_identity.h"
#include "core/testing/openssl_oracle.h"
#include "platform/testing/temp_dir.h"
#include "core/testing/test_util.h"

namespace velkrin::keystore {
namespace {

namespace stdfs = std::filesystem;
using velkrin::testing::hex;

// A DER element with the shortest length form.
Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    // The high byte goes first: 300 bytes of content give 0x82 0x01 0x2C. Two bytes count up to
    // 65535, so content must not be longer.
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  append(out, content);
  return out;
}

// Joins encoded elements end to end, the way the fields of a SEQUENCE lie next to each other.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

TEST(ReadDerElement, ReadsShortLongAndNonMinimalLengths) {
  struct Case {
    const char* what;
    Bytes input;
    std::uint8_t tag;
    std::size_t content_size;
    std::size_t rest_size;
  };
  // 127 is the last length that fits in the first byte; 128 needs 0x81 0x80. In the last row 0x84
  // announces four bytes that spell 1, so the 9 is content and nothing is left over.
  const Case cases[] = {
      {"short form with rest", {0x02, 0x01, 0x05, 0xAA}, 0x02, 1, 1},
      {"empty content", {0x04, 0x00}, 0x04, 0, 0},
      {"127, the longest short form", cat({{0x04, 0x7F}, Bytes(127, 7)}), 0x04, 127, 0},
      {"one length byte", cat({{0x04, 0x81, 0x80}, Bytes(128, 7)}), 0x04, 128, 0},
      {"non-minimal one length byte", {0x04, 0x81, 0x02, 1, 2, 3}, 0x04, 2, 1},
      {"non-minimal four length bytes", {0x30, 0x84, 0, 0, 0, 1, 9}, 0x30, 1, 0},
  };
  for (const auto& c : cases) {
    auto e = read_der_element(c.input);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->tag, c.tag) << c.what;
    EXPECT_EQ(e->content.size(), c.content_size) << c.what;
    EXPECT_EQ(e->rest.size(), c.rest_size) << c.what;
    // content and rest are the input's own bytes, back to back at its end
    EXPECT_EQ(e->rest.data() + e->rest.size(), c.input.data() + c.input.size()) << c.what;
    // This holds for an empty rest too: it has to point at the input's end and not be a null view.
    EXPECT_EQ(e->content.data() + e->content.size(), e->rest.data()) << c.what;
  }
}

TEST(ReadDerElement, RefusesWhatCannotBeRead) {
  struct Case {
    const char* what;
    Bytes input;
  };
  // The rows follow the reader's checks in order: too few bytes, a count of length bytes outside 1
  // to 4, length bytes cut off, and a length beyond the input. The last row claims 0xFFFFFFFF
  // bytes where one is left.
  const Case cases[] = {
      {"nothing", {}},
      {"a tag alone", {0x30}},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1, 9}},
      {"length bytes missing", {0x30, 0x82, 0x01}},
      {"content past the end", {0x04, 0x03, 1, 2}},
      {"a four-byte length past the end", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_der_element(c.input)) << c.what;
}

// Gives each test a temporary directory for the files that the openssl command reads and writes.
// temp_ has to be declared before dir_, which is initialised from it.
class CertificatePin : public ::testing::Test {
 protected:
  // Our pin of a DER certificate next to openssl's, in hex and Base64.
  void expect_pin_matches_openssl(const Bytes& cert_der) {
    auto pin = spki_from_cert_der(cert_der);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(pin) << pin.error().display();
    ASSERT_TRUE(velkrin::testing::der_cert_to_pem(cert_der, dir_));
    EXPECT_EQ(spki_pin_hex(*pin), velkrin::testing::openssl_spki_sha256_hex(dir_ / "cert.pem"));
    EXPECT_EQ(spki_pin_base64(*pin), velkrin::testing::openssl_spki_sha256_base64(dir_ / "cert.pem"));
  }

  platform::testing::TempDir temp_{"velkrin_pin"};
  stdfs::path dir_ = temp_.path();
};

TEST_F(CertificatePin, MatchesOpensslForCertificatesOpensslMade) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  // The key info takes 120 bytes for P-384 and 44 for Ed25519, so the hashed range has to follow
  // the encoded length.
  for (const std::string key : {"-newkey ec -pkeyopt ec_paramgen_curve:P-384", "-newkey ed25519"}) {
    const auto pem = dir_ / "made.pem";
    // The first command writes PEM and the second turns it into the DER that the pin code reads;
    // && keeps the second from running after a failure.
    ASSERT_TRUE(velkrin::testing::run_capture(
        "openssl req -x509 " + key + " -nodes -subj /CN=elsewhere -days 2 -keyout " +
        velkrin::testing::shell_quote(dir_ / "made.key") + " -out " + velkrin::testing::shell_quote(pem) +
        " 2>/dev/null && openssl x509 -in " + velkrin::testing::shell_quote(pem) + " -outform DER -out " +
        velkrin::testing::shell_quote(dir_ / "made.der")))
        << key;
    expect_pin_matches_openssl(*velkrin::fs::read_file(dir_ / "made.der"));
  }
}

TEST_F(CertificatePin, AcceptsAVersionOneCertificate) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  // X.509 v1: no [0] version element in front of the serial number.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  // X509_set_version is not called, so the certificate keeps the default, version 1, which is
  // encoded by leaving the element out.
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // This points at the name inside x: the entry added next lands in the certificate directly, and
  // name must not be freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("v1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers the fields set above. The call returns the
  // signature's size, so a value above 0 means success.
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  // With a null pointer i2d_X509 only measures. The second call writes through p and moves it past
  // the end, so it needs a pointer variable of its own.
  Bytes cert(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = cert.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);

  auto outer = read_der_element(cert);
  auto tbs = read_der_element(outer->content);
  // Checks the input itself: with 0xA0 here, the comparison below could pass without trying the
  // branch for certificates that have no version.
  ASSERT_EQ(read_der_element(tbs->content)->tag, 0x02);  // the serial comes first
  expect_pin_matches_openssl(cert);
}

TEST_F(CertificatePin, IgnoresBytesAfterTheCertificate) {
  auto identity = generate_tls_identity();
  ASSERT_TRUE(identity);
  const auto pin = *spki_from_cert_der(identity->cert);
  auto longer = identity->cert;
  // The tail is a complete empty SEQUENCE, then an element that claims 18 bytes and has none. Both
  // end up in the outer element's rest, which is not read.
  append(longer, Bytes{0x30, 0x00, 0xFF, 0x12});
  EXPECT_EQ(*spki_from_cert_der(longer), pin);
}

TEST_F(CertificatePin, RefusesMalformedCertificates) {
  const Bytes serial = der(0x02, {0x01});
  // One empty SEQUENCE serves as signature, issuer, validity and subject, because the walk checks
  // only their tags and steps over their content.
  const Bytes seq = der(0x30, {});
  const Bytes version = der(0xA0, der(0x02, {0x02}));
  const Bytes spki = der(0x30, der(0x06, {0x2B}));
  auto cert_of = [](const Bytes& tbs_content) { return der(0x30, der(0x30, tbs_content)); };

  auto real = generate_tls_identity();
  ASSERT_TRUE(real);
  // The outer length now claims ten bytes more than there are, so the very first read fails.
  const Bytes truncated(real->cert.begin(), real->cert.end() - 10);

  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not a SEQUENCE", der(0x31, der(0x30, cat({serial, seq, seq, seq, seq, spki})))},
      {"TBSCertificate not a SEQUENCE", der(0x30, der(0x04, cat({serial, seq, seq, seq, seq, spki})))},
      {"empty TBSCertificate", cert_of({})},
      {"five elements, no key info", cert_of(cat({serial, seq, seq, seq, seq}))},
      {"version and five elements", cert_of(cat({version, serial, seq, seq, seq, seq}))},
      {"serial not an INTEGER", cert_of(cat({der(0x04, {1}), seq, seq, seq, seq, spki}))},
      {"key info not a SEQUENCE", cert_of(cat({serial, seq, seq, seq, seq, der(0x03, {0})}))},
      {"indefinite outer length", cat({{0x30, 0x80}, der(0x30, cat({serial, seq, seq, seq, seq, spki})), {0, 0}})},
      {"five length bytes", cat({{0x30, 0x85, 0, 0, 0, 0, 0x14}, der(0x30, cat({serial, seq, seq, seq, seq}))})},
      {"truncated certificate", truncated},
  };
  for (const auto& c : cases) {
    auto pin = spki_from_cert_der(c.input);
    // error() may be called only when there is no value, so a wrongly accepted input has to stop
    // the test here.
    ASSERT_FALSE(pin) << c.what;
    EXPECT_EQ(pin.error(), wire::error_new(101, "certificate DER")) << c.what;
  }
  // The smallest well-formed shape, with and without a version, gives the hash of the key info element.
  EXPECT_EQ(hex(*spki_from_cert_der(cert_of(cat({serial, seq, seq, seq, seq, spki})))),
            hex(crypto::sha256(spki)));
  // The equal hash shows that the version element is stepped over and stays out of the pin.
  EXPECT_EQ(hex(*spki_from_cert_der(cert_of(cat({version, serial, seq, seq, seq, seq, spki})))),
            hex(crypto::sha256(spki)));
}

}  // namespace
}  // namespace velkrin::keystore

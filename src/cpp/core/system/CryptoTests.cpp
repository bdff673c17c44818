// SHA-256, HMAC and the RSA operations against the openssl command line. Key generation is
// slow (4096 bits), so every test that only needs some key uses the one shared test key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/system/Crypto.hpp"
#include "shared_core/system/Crypto.hpp"
#include "shared_core/system/CryptoTestSupport.hpp"

namespace brenlo::core::system::crypto {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::openssl;
using testing::readWholeFile;
using testing::sharedRsaKey;
using testing::toHex;

// "SHA2-256(stdin)= 0a1b..." -> "0a1b..."
std::string dgstValue(const std::string& output) {
  const std::size_t start = output.rfind("= ");
  return output.substr(start + 2, output.find('\n') - start - 2);
}

std::string base64(const std::string& bytes) {
  std::string text;
  EXPECT_FALSE(base64Encode(Bytes(bytes.begin(), bytes.end()), text));
  return text;
}

unsigned int fileMode(const testing::fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777u;
}

using PKeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKeyHandle readPrivateKey(const std::string& pem) {
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKeyHandle key(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  BIO_free(source);
  return key;
}

TEST(Sha256, MatchesTheCommandLine) {
  for (const std::string& data : {std::string("abc"), std::string(), std::string("a\0b", 3)}) {
    SCOPED_TRACE(toHex(data));
    std::string hex;
    ASSERT_FALSE(sha256Hex(data, &hex));
    EXPECT_EQ(hex, dgstValue(openssl({"dgst", "-sha256"}, data)));
    std::string raw;
    ASSERT_FALSE(sha256(data, &raw));
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(toHex(raw), hex);
  }
  std::string hex;
  ASSERT_FALSE(sha256Hex("abc", &hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, MatchesTheCommandLineInBothForms) {
  struct Case {
    std::string key;
    std::string data;
  };
  const Case cases[] = {{"key", "The quick brown fox jumps over the lazy dog"},
                        {std::string(100, 'k'), "longer key than a block"},
                        {std::string("k\0y", 3), std::string("d\0ta", 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<unsigned char> fromText;
    std::vector<unsigned char> fromBytes;
    ASSERT_FALSE(HMAC_SHA2(c.data, c.key, &fromText));
    ASSERT_FALSE(HMAC_SHA2(c.data, Bytes(c.key.begin(), c.key.end()), &fromBytes));
    EXPECT_EQ(fromText.size(), 32u);
    EXPECT_EQ(fromText, fromBytes);
    EXPECT_EQ(
        toHex(fromText),
        dgstValue(openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + toHex(c.key)},
                          c.data)));
  }
  // The command line cannot take an empty key; the published value of HMAC-SHA-256("", "").
  std::vector<unsigned char> empty;
  ASSERT_FALSE(HMAC_SHA2("", std::string(), &empty));
  EXPECT_EQ(toHex(empty), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

class RsaTest : public testing::TempDirTest {};

TEST_F(RsaTest, SignaturesVerifyWithTheCommandLineAndBack) {
  const auto& key = sharedRsaKey();
  const std::string message = "message to sign\n";
  std::string signature;
  ASSERT_FALSE(rsaSign(message, key.privatePem, &signature));
  EXPECT_EQ(signature.size(), 512u);
  const std::string verified =
      openssl({"dgst", "-sha256", "-verify", key.publicPath.string(), "-signature",
               file("sig", signature).string(), file("msg", message).string()});
  EXPECT_EQ(verified, "Verified OK\n");

  const std::string theirs = openssl({"dgst", "-sha256", "-sign", key.privatePath.string(),
                                      "-binary", file("msg", message).string()});
  EXPECT_FALSE(rsaVerify(message, theirs, key.publicPem));
  EXPECT_FALSE(rsaVerify(message, signature, key.publicPem));
}

TEST_F(RsaTest, VerificationFailures) {
  const auto& key = sharedRsaKey();
  std::string signature;
  ASSERT_FALSE(rsaSign("message", key.privatePem, &signature));
  std::string changedSignature = signature;
  changedSignature[100] = static_cast<char>(changedSignature[100] ^ 0x01);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
  };
  const Case cases[] = {{"changed message", "messagf", signature},
                        {"changed signature", "message", changedSignature},
                        {"truncated signature", "message", signature.substr(0, 100)},
                        {"empty signature", "message", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = rsaVerify(c.message, c.signature, key.publicPem);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.getName(), "system");
  }

  Error error = rsaVerify("message", signature, "not a PEM text");
  EXPECT_EQ(error.getCode(), 12);
  EXPECT_EQ(error.getProperty("description"), "RSA pub key");
  error = rsaSign("message", "not a PEM text", &signature);
  EXPECT_EQ(error.getCode(), 104);
}

TEST_F(RsaTest, EncryptedPrivateKeyIsRefusedWithoutAskingForAPassPhrase) {
  const auto& key = sharedRsaKey();
  const std::string encrypted =
      openssl({"pkey", "-in", key.privatePath.string(), "-aes-128-cbc", "-passout", "pass:secret"});
  std::string signature;
  Error error = rsaSign("message", encrypted, &signature);
  EXPECT_EQ(error.getCode(), 104);
}

TEST_F(RsaTest, PayloadsFromTheCommandLineDecryptAfterTheirPrefixes) {
  const auto& key = sharedRsaKey();
  PKeyHandle privateKey = readPrivateKey(key.privatePem);
  ASSERT_TRUE(privateKey);
  const auto plain = file("plain", "payload \x01\x02 bytes");
  const std::string pkcs1 = openssl(
      {"pkeyutl", "-encrypt", "-pubin", "-inkey", key.publicPath.string(), "-in", plain.string()});
  const std::string oaep = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey",
                                    key.publicPath.string(), "-in", plain.string(), "-pkeyopt",
                                    "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256"});

  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {{"PKCS#1 without prefix", base64(pkcs1)},
                        {"PKCS#1 after $$", "$$" + base64(pkcs1)},
                        {"OAEP after $RSA-OAEP$", "$RSA-OAEP$" + base64(oaep)},
                        {"OAEP after $RSAES-OAEP$", "$RSAES-OAEP$" + base64(oaep)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string decrypted = "old";
    ASSERT_FALSE(rsaPrivateDecrypt(c.payload, &decrypted, privateKey.get()));
    EXPECT_EQ(decrypted, "payload \x01\x02 bytes");
  }

  // The wrong padding never yields the plaintext. An OAEP block always opens with a zero byte, so
  // read as PKCS#1 it passes the padding check whenever its random second byte happens to be 2
  // (about one ciphertext in 256); the text that comes back then is noise, never the payload.
  std::string decrypted = "old";
  if (!rsaPrivateDecrypt(base64(oaep), &decrypted, privateKey.get()))
    EXPECT_NE(decrypted, "payload \x01\x02 bytes");
  else
    EXPECT_EQ(decrypted, "old");
  decrypted = "old";
  EXPECT_TRUE(rsaPrivateDecrypt("$RSA-OAEP$" + base64(pkcs1), &decrypted, privateKey.get()));
  EXPECT_EQ(decrypted, "old");
}

TEST_F(RsaTest, PayloadFormatErrors) {
  const auto& key = sharedRsaKey();
  PKeyHandle privateKey = readPrivateKey(key.privatePem);
  ASSERT_TRUE(privateKey);
  struct Case {
    const char* name;
    std::string payload;
    int code;
    const char* description;
  };
  const std::string someBase64 = base64(std::string(512, 'x'));
  const Case cases[] = {
      {"no second $", "$RSA-OAEP" + someBase64, 129, "malformed payload"},
      {"lone $", "$", 129, "malformed payload"},
      {"RSAES alone becomes RSA", "$RSAES$" + someBase64, 129, "unknown algorithm RSA"},
      {"other name", "$RSA-PSS$" + someBase64, 129, "unknown algorithm RSA-PSS"},
      {"lower case", "$rsa-oaep$" + someBase64, 129, "unknown algorithm rsa-oaep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string decrypted = "old";
    Error error = rsaPrivateDecrypt(c.payload, &decrypted, privateKey.get());
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperty("description"), c.description);
    EXPECT_EQ(decrypted, "old");
  }
  std::string decrypted;
  EXPECT_EQ(rsaPrivateDecrypt("$$not base64", &decrypted, privateKey.get()).getCode(), 22);
}

TEST_F(RsaTest, GeneratedKeyPairWorksWithItselfAndTheCommandLine) {
  std::string publicKey;
  std::string privateKey;
  ASSERT_FALSE(generateRsaKeyPair(&publicKey, &privateKey));
  EXPECT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(privateKey.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  const auto privatePath = file("private.pem", privateKey);
  EXPECT_EQ(openssl({"pkey", "-in", privatePath.string(), "-check", "-noout"}), "Key is valid\n");
  EXPECT_EQ(openssl({"pkey", "-in", privatePath.string(), "-pubout"}), publicKey);
  const std::string text =
      openssl({"pkey", "-pubin", "-in", file("public.pem", publicKey).string(), "-text", "-noout"});
  EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;

  std::string signature;
  ASSERT_FALSE(rsaSign("message", privateKey, &signature));
  EXPECT_FALSE(rsaVerify("message", signature, publicKey));
  EXPECT_TRUE(rsaVerify("message", signature, sharedRsaKey().publicPem));
}

TEST_F(RsaTest, KeyFilesKeepThePrivateKeyToItsOwner) {
  const auto publicPath = m_dir / "public.pem";
  const auto privatePath = file("private.pem", "an older, readable file\n");
  ASSERT_EQ(::chmod(privatePath.c_str(), 0644), 0);
  ASSERT_FALSE(generateRsaKeyFiles(FilePath(publicPath.string()), FilePath(privatePath.string())));
  EXPECT_EQ(fileMode(privatePath), 0600u);
  EXPECT_EQ(openssl({"pkey", "-in", privatePath.string(), "-pubout"}), readWholeFile(publicPath));
  EXPECT_EQ(openssl({"pkey", "-in", privatePath.string(), "-check", "-noout"}), "Key is valid\n");

  const auto freshPrivate = m_dir / "fresh.pem";
  ASSERT_FALSE(generateRsaKeyFiles(FilePath((m_dir / "fresh.pub").string()),
                                   FilePath(freshPrivate.string())));
  EXPECT_EQ(fileMode(freshPrivate), 0600u);

  Error error = generateRsaKeyFiles(FilePath((m_dir / "missing" / "a.pem").string()),
                                    FilePath((m_dir / "b.pem").string()));
  EXPECT_TRUE(error);
}

// The certificate's fields as the command line reads them.
struct CertificateFields {
  std::string text;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
};

std::time_t certificateTime(const std::string& line) {
  // "notBefore=Dec 13 12:00:00 2026 GMT"
  std::tm parts{};
  const std::string value = line.substr(line.find('=') + 1);
  EXPECT_NE(::strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &parts), nullptr) << value;
  return ::timegm(&parts);
}

CertificateFields readCertificate(const testing::fs::path& path) {
  CertificateFields fields;
  const std::string in = path.string();
  fields.text = openssl({"x509", "-in", in, "-noout", "-text"});
  fields.subject = openssl({"x509", "-in", in, "-noout", "-subject"});
  fields.issuer = openssl({"x509", "-in", in, "-noout", "-issuer"});
  fields.serial = openssl({"x509", "-in", in, "-noout", "-serial"});
  fields.notBefore = certificateTime(openssl({"x509", "-in", in, "-noout", "-startdate"}));
  fields.notAfter = certificateTime(openssl({"x509", "-in", in, "-noout", "-enddate"}));
  return fields;
}

TEST_F(RsaTest, CertificateFilesWithCommonName) {
  const auto certificatePath = m_dir / "cert.pem";
  const auto keyPath = m_dir / "key.pem";
  const std::time_t before = std::time(nullptr);
  ASSERT_FALSE(generateRsaCertAndKeyFiles("host.example", FilePath(certificatePath.string()),
                                          FilePath(keyPath.string())));
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(fileMode(keyPath), 0600u);

  const CertificateFields fields = readCertificate(certificatePath);
  EXPECT_NE(fields.text.find("Version: 1 (0x0)"), std::string::npos) << fields.text;
  EXPECT_NE(fields.text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(fields.text.find("Public-Key: (4096 bit)"), std::string::npos);
  EXPECT_EQ(fields.text.find("X509v3"), std::string::npos) << "no extensions";
  EXPECT_EQ(fields.serial, "serial=01\n");
  EXPECT_EQ(fields.subject, "subject=C = US, O = Brenlo, CN = host.example\n");
  EXPECT_EQ(fields.issuer, "issuer=C = US, O = Brenlo, CN = host.example\n");
  EXPECT_GE(fields.notBefore, before - 1);
  EXPECT_LE(fields.notBefore, after);
  EXPECT_EQ(fields.notAfter - fields.notBefore, 365 * 24 * 3600);

  // Self-signed by the key written beside it.
  EXPECT_EQ(openssl({"x509", "-in", certificatePath.string(), "-noout", "-pubkey"}),
            openssl({"pkey", "-in", keyPath.string(), "-pubout"}));
  const std::string verified =
      openssl({"verify", "-CAfile", certificatePath.string(), certificatePath.string()});
  EXPECT_EQ(verified, certificatePath.string() + ": OK\n");
}

TEST_F(RsaTest, CertificatePairWithoutCommonName) {
  std::string certificate;
  std::string privateKey;
  ASSERT_FALSE(generateRsaCertAndKeyPair("", certificate, privateKey));
  EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  const auto certificatePath = file("cert.pem", certificate);
  const CertificateFields fields = readCertificate(certificatePath);
  EXPECT_EQ(fields.subject, "subject=C = US, O = Brenlo\n");
  EXPECT_EQ(fields.issuer, "issuer=C = US, O = Brenlo\n");
  EXPECT_EQ(openssl({"x509", "-in", certificatePath.string(), "-noout", "-pubkey"}),
            openssl({"pkey", "-in", file("key.pem", privateKey).string(), "-pubout"}));
}

TEST_F(RsaTest, NonAsciiCommonNameIsStoredAsUtf8String) {
  // The UTF-8 bytes of "café" were once stored as four Latin-1 characters ("cafÃ©").
  std::string certificate;
  std::string privateKey;
  ASSERT_FALSE(generateRsaCertAndKeyPair("caf\xC3\xA9", certificate, privateKey));
  const std::string in = file("cert.pem", certificate).string();
  EXPECT_EQ(openssl({"x509", "-in", in, "-noout", "-subject", "-nameopt", "utf8"}),
            "subject=C=US, O=Brenlo, CN=caf\xC3\xA9\n");
  const std::string fields = openssl({"asn1parse", "-in", in});
  EXPECT_NE(fields.find("UTF8STRING        :caf\xC3\xA9"), std::string::npos) << fields;

  // Bytes that are no UTF-8 are refused rather than stored as some other text.
  const Error error = generateRsaCertAndKeyPair("caf\xE9", certificate, privateKey);
  EXPECT_TRUE(error);
}

// OpenSSL reads a subject entry as a C string: "host.example\0.evil" once gave Success and a
// certificate for CN=host.example. A NUL anywhere in the common name is refused, and nothing is
// made or overwritten.
TEST_F(RsaTest, CommonNameHoldingANulIsRefused) {
  const std::string names[] = {std::string("host.example\0.evil", 18), std::string("\0evil", 5),
                               std::string("host\0", 5)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string certificate = "old certificate";
    std::string privateKey = "old key";
    Error error = generateRsaCertAndKeyPair(name, certificate, privateKey);
    EXPECT_EQ(error.getName(), "generic");
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(certificate, "old certificate");
    EXPECT_EQ(privateKey, "old key");

    const auto certificatePath = file("cert.pem", "old certificate");
    const auto keyPath = m_dir / "key.pem";
    error = generateRsaCertAndKeyFiles(name, FilePath(certificatePath.string()),
                                       FilePath(keyPath.string()));
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(testing::readWholeFile(certificatePath), "old certificate");
    EXPECT_FALSE(testing::fs::exists(keyPath));
  }
}

TEST_F(RsaTest, ProcessKeyDecryptsForItsPublishedModulus) {
  ASSERT_FALSE(rsaInit());
  std::string exponent;
  std::string modulus;
  rsaPublicKey(&exponent, &modulus);
  EXPECT_EQ(exponent, "010001");
  ASSERT_EQ(modulus.size(), 1024u);
  EXPECT_EQ(modulus.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // Build the public key from the two texts alone, as a peer would, and encrypt to it.
  const auto config = file("key.asn1", "asn1=SEQUENCE:key\n[key]\nn=INTEGER:0x" + modulus +
                                           "\ne=INTEGER:0x" + exponent + "\n");
  openssl(
      {"asn1parse", "-genconf", config.string(), "-out", (m_dir / "key.der").string(), "-noout"});
  openssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", (m_dir / "key.der").string(),
           "-pubout", "-out", (m_dir / "public.pem").string()});
  const std::string oaep =
      openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", (m_dir / "public.pem").string(), "-in",
               file("plain", "for the process key").string(), "-pkeyopt", "rsa_padding_mode:oaep",
               "-pkeyopt", "rsa_oaep_md:sha256"});
  std::string decrypted;
  ASSERT_FALSE(rsaPrivateDecrypt("$RSA-OAEP$" + base64(oaep), &decrypted));
  EXPECT_EQ(decrypted, "for the process key");
}

TEST(BigNumberText, NullNumberIsEmpty) { EXPECT_EQ(bn_to_string(nullptr), ""); }

}  // namespace
}  // namespace brenlo::core::system::crypto

#include "core/system/Crypto.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <system_error>

#include "shared_core/Logger.hpp"
#include "shared_core/system/Crypto.hpp"

namespace brenlo::core::system::crypto {

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kRsaBits = 4096;
constexpr long kCertificateSeconds = 31536000L;  // 365 days
constexpr const char* kCertificateOrganization = "Brenlo";

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The process key of rsaInit and its public texts; written only by rsaInit.
PKey s_processKey(nullptr, &EVP_PKEY_free);
std::string s_processModulus;
std::string s_processExponent;

// Keys read here never come with a pass phrase; without a callback OpenSSL would ask for one
// on the terminal and block the calling thread.
int refusePassPhrase(char*, int, int, void*) { return 0; }

Error sha256Raw(const std::string& data, unsigned char* digest) {
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

PKey generateRsaKey() {
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRsaBits), &EVP_PKEY_free);
}

Error generateRsa(const Bio& publicSink, const Bio& privateSink) {
  PKey key = generateRsaKey();
  if (!key) return getLastCryptoError(ERROR_LOCATION);
  if (PEM_write_bio_PUBKEY(publicSink.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(privateSink.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

// The subject's entries are handed to OpenSSL as C strings, so a NUL would end one early: the
// common name "host.example\0.evil" would give a certificate for host.example. Such a name is
// refused as an invalid argument (generic, 22) before anything is made.
Error checkCommonName(const std::string& commonName) {
  if (commonName.find('\0') == std::string::npos) return Success();
  return Error(brenlo_boost::system::error_condition(22, brenlo_boost::system::generic_category()),
               "the certificate's common name holds a NUL character", ERROR_LOCATION);
}

// The value is read as UTF-8 text and stored in the field's string type (a UTF8String for the
// organisation and the common name); ill-formed UTF-8 is refused.
Error addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

Error generateRsaCertAndKey(const std::string& commonName, const Bio& certificateSink,
                            const Bio& keySink) {
  PKey key = generateRsaKey();
  if (!key) return getLastCryptoError(ERROR_LOCATION);
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) return getLastCryptoError(ERROR_LOCATION);

  // One clock reading for both ends, so the certificate is valid for exactly 365 days.
  std::time_t now = std::time(nullptr);
  if (ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
      X509_time_adj(X509_getm_notBefore(certificate.get()), 0, &now) == nullptr ||
      X509_time_adj(X509_getm_notAfter(certificate.get()), kCertificateSeconds, &now) == nullptr ||
      X509_set_pubkey(certificate.get(), key.get()) != 1)
    return getLastCryptoError(ERROR_LOCATION);

  X509_NAME* name = X509_get_subject_name(certificate.get());
  Error error = addNameEntry(name, "C", "US");
  if (!error) error = addNameEntry(name, "O", kCertificateOrganization);
  if (!error && !commonName.empty()) error = addNameEntry(name, "CN", commonName);
  if (error) return error;
  if (X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);

  if (PEM_write_bio_X509(certificateSink.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keySink.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

std::string memoryContent(const Bio& bio) {
  BUF_MEM* buffer = nullptr;
  BIO_get_mem_ptr(bio.get(), &buffer);
  if (buffer == nullptr || buffer->data == nullptr) return std::string();
  return std::string(buffer->data, buffer->length);
}

Error openFileSink(const FilePath& path, Bio* sink) {
  sink->reset(BIO_new_file(path.getAbsolutePath().c_str(), "w"));
  if (!*sink) return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

// The private key file is created with owner-only access; an existing file is restricted
// before any key byte is written to it.
Error openPrivateKeySink(const FilePath& path, Bio* sink) {
  const std::string text = path.getAbsolutePath();
  const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    Error error = systemError(std::error_code(errno, std::generic_category()), ERROR_LOCATION);
    error.addProperty("path", text);
    return error;
  }
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    Error error = systemError(std::error_code(errno, std::generic_category()), ERROR_LOCATION);
    error.addProperty("path", text);
    ::close(fd);
    return error;
  }
  sink->reset(BIO_new_fd(fd, BIO_CLOSE));
  if (!*sink) {
    ::close(fd);
    return getLastCryptoError(ERROR_LOCATION);
  }
  return Success();
}

// Opens the two sinks of a maker of key files: `publicPath` as the public key or certificate file,
// `privatePath` as the private key file. A path that names no file (checkPathName) is refused
// before either file is opened.
Error openKeyFileSinks(const FilePath& publicPath, const FilePath& privatePath, Bio* publicSink,
                       Bio* privateSink) {
  Error error = checkPathName(publicPath, ERROR_LOCATION);
  if (!error) error = checkPathName(privatePath, ERROR_LOCATION);
  if (!error) error = openFileSink(publicPath, publicSink);
  if (!error) error = openPrivateKeySink(privatePath, privateSink);
  return error;
}

Error readPrivateKey(const std::string& pem, PKey* key) {
  Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!source) return systemError(12, "RSA sign", ERROR_LOCATION);
  key->reset(PEM_read_bio_PrivateKey(source.get(), nullptr, refusePassPhrase, nullptr));
  if (!*key) return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

// Holds the decrypted bytes and wipes them before they are freed.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t size)
      : m_size(size), m_data(static_cast<unsigned char*>(OPENSSL_malloc(size))) {}
  ~SecretBuffer() {
    if (m_data != nullptr) {
      OPENSSL_cleanse(m_data, m_size);
      OPENSSL_free(m_data);
    }
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  unsigned char* data() const { return m_data; }

 private:
  std::size_t m_size;
  unsigned char* m_data;
};

}  // namespace

Error sha256(const std::string& data, std::string* digest) {
  unsigned char raw[kSha256Size];
  Error error = sha256Raw(data, raw);
  if (error) return error;
  digest->assign(reinterpret_cast<const char*>(raw), kSha256Size);
  return Success();
}

Error sha256Hex(const std::string& data, std::string* digest) {
  unsigned char raw[kSha256Size];
  Error error = sha256Raw(data, raw);
  if (error) return error;
  std::ostringstream text;
  text << std::hex << std::setfill('0');
  for (unsigned char byte : raw) text << std::setw(2) << static_cast<unsigned int>(byte);
  *digest = text.str();
  return Success();
}

Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* result) {
  const std::vector<unsigned char> bytes(data.begin(), data.end());
  result->resize(64);
  // The MAC refuses a null key pointer, also for a key of length 0.
  static const unsigned char kNoKey = 0;
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNoKey : key.data(),
                key.size(), bytes.data(), bytes.size(), result->data(), result->size(),
                &length) == nullptr)
    return getLastCryptoError(ERROR_LOCATION);
  result->resize(length);
  return Success();
}

Error HMAC_SHA2(const std::string& data, const std::string& key,
                std::vector<unsigned char>* result) {
  return HMAC_SHA2(data, std::vector<unsigned char>(key.begin(), key.end()), result);
}

Error rsaInit() {
  RAND_poll();
  if (RAND_status() != 1) return getLastCryptoError(ERROR_LOCATION);
  PKey key = generateRsaKey();
  if (!key) return getLastCryptoError(ERROR_LOCATION);
  BIGNUM* modulus = nullptr;
  BIGNUM* exponent = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  BigNumber modulusOwner(modulus, &BN_free);
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  BigNumber exponentOwner(exponent, &BN_free);
  s_processModulus = bn_to_string(modulus);
  s_processExponent = bn_to_string(exponent);
  s_processKey = std::move(key);
  return Success();
}

void rsaPublicKey(std::string* exponent, std::string* modulus) {
  *exponent = s_processExponent;
  *modulus = s_processModulus;
}

std::string bn_to_string(const BIGNUM* number) {
  if (number == nullptr) return std::string();
  char* hex = BN_bn2hex(number);
  if (hex == nullptr) {
    log::logError(getLastCryptoError(ERROR_LOCATION), ERROR_LOCATION);
    return std::string();
  }
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

Error generateRsaKeyPair(std::string* publicKey, std::string* privateKey) {
  Bio publicSink(BIO_new(BIO_s_mem()), &BIO_free);
  if (!publicSink) return systemError(12, "RSA bio key pair", ERROR_LOCATION);
  Bio privateSink(BIO_new(BIO_s_mem()), &BIO_free);
  if (!privateSink) return systemError(12, "RSA bio priv key", ERROR_LOCATION);
  Error error = generateRsa(publicSink, privateSink);
  if (error) return error;
  *publicKey = memoryContent(publicSink);
  *privateKey = memoryContent(privateSink);
  return Success();
}

Error generateRsaKeyFiles(const FilePath& publicKeyPath, const FilePath& privateKeyPath) {
  Bio publicSink(nullptr, &BIO_free);
  Bio privateSink(nullptr, &BIO_free);
  Error error = openKeyFileSinks(publicKeyPath, privateKeyPath, &publicSink, &privateSink);
  if (error) return error;
  return generateRsa(publicSink, privateSink);
}

Error generateRsaCertAndKeyPair(const std::string& commonName, std::string& certificate,
                                std::string& privateKey) {
  if (Error error = checkCommonName(commonName)) return error;
  Bio certificateSink(BIO_new(BIO_s_mem()), &BIO_free);
  if (!certificateSink) return systemError(12, "RSA cert buffer", ERROR_LOCATION);
  Bio keySink(BIO_new(BIO_s_mem()), &BIO_free);
  if (!keySink) return systemError(12, "RSA cert key buffer", ERROR_LOCATION);
  Error error = generateRsaCertAndKey(commonName, certificateSink, keySink);
  if (error) return error;
  certificate = memoryContent(certificateSink);
  privateKey = memoryContent(keySink);
  return Success();
}

Error generateRsaCertAndKeyFiles(const std::string& commonName, const FilePath& certificatePath,
                                 const FilePath& privateKeyPath) {
  if (Error error = checkCommonName(commonName)) return error;
  Bio certificateSink(nullptr, &BIO_free);
  Bio keySink(nullptr, &BIO_free);
  Error error = openKeyFileSinks(certificatePath, privateKeyPath, &certificateSink, &keySink);
  if (error) return error;
  return generateRsaCertAndKey(commonName, certificateSink, keySink);
}

Error rsaSign(const std::string& message, const std::string& privateKeyPem,
              std::string* signature) {
  std::string digest;
  Error error = sha256(message, &digest);
  if (error) return error;
  PKey key(nullptr, &EVP_PKEY_free);
  error = readPrivateKey(privateKeyPem, &key);
  if (error) return error;

  std::vector<unsigned char> buffer(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  PKeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!context) return systemError(12, "EVP_PKEY_CTX_new()", ERROR_LOCATION);
  if (EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  std::size_t length = buffer.size();
  if (EVP_PKEY_sign(context.get(), buffer.data(), &length,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  signature->assign(reinterpret_cast<const char*>(buffer.data()), length);
  return Success();
}

Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKeyPem) {
  std::string digest;
  Error error = sha256(message, &digest);
  if (error) return error;
  Bio source(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
             &BIO_free);
  if (!source) return systemError(12, "RSA bio public key", ERROR_LOCATION);
  PKey key(PEM_read_bio_PUBKEY(source.get(), nullptr, refusePassPhrase, nullptr), &EVP_PKEY_free);
  if (!key) {
    // The reader's own complaint would only repeat that no key was found.
    ERR_clear_error();
    return systemError(12, "RSA pub key", ERROR_LOCATION);
  }
  PKeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!context) return systemError(12, "EVP_PKEY_CTX_new()", ERROR_LOCATION);
  if (EVP_PKEY_verify_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  // 1 is a valid signature; 0 (a wrong one) and negative answers (malformed input) both fail.
  if (EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                      digest.size()) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

Error rsaPrivateDecrypt(const std::string& payload, std::string* plaintext, EVP_PKEY* key) {
  std::string algorithm;
  std::string encoded = payload;
  bool hasAlgorithm = false;
  if (!payload.empty() && payload[0] == '$') {
    const std::size_t end = payload.find('$', 1);
    if (end == std::string::npos) return systemError(129, "malformed payload", ERROR_LOCATION);
    algorithm = payload.substr(1, end - 1);
    if (algorithm.rfind("RSAES", 0) == 0) algorithm = "RSA" + algorithm.substr(5);
    encoded = payload.substr(end + 1);
    hasAlgorithm = !algorithm.empty();
  }

  std::vector<unsigned char> ciphertext;
  Error error = base64Decode(encoded, ciphertext);
  if (error) return error;

  EVP_PKEY* decryptionKey = key != nullptr ? key : s_processKey.get();
  PKeyContext context(EVP_PKEY_CTX_new(decryptionKey, nullptr), &EVP_PKEY_CTX_free);
  if (!context) return getLastCryptoError(ERROR_LOCATION);
  if (EVP_PKEY_decrypt_init(context.get()) <= 0) return getLastCryptoError(ERROR_LOCATION);
  if (hasAlgorithm) {
    if (algorithm != "RSA-OAEP")
      return systemError(129, "unknown algorithm " + algorithm, ERROR_LOCATION);
    if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0)
      return getLastCryptoError(ERROR_LOCATION);
  }

  std::size_t length = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  SecretBuffer buffer(length);
  if (buffer.data() == nullptr) return getLastCryptoError(ERROR_LOCATION);
  if (EVP_PKEY_decrypt(context.get(), buffer.data(), &length, ciphertext.data(),
                       ciphertext.size()) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  plaintext->assign(reinterpret_cast<const char*>(buffer.data()), length);
  return Success();
}

}  // namespace brenlo::core::system::crypto

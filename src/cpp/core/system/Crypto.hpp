// Crypto.hpp: SHA-256 digests, HMAC-SHA-256, and RSA on OpenSSL 3: 4096-bit key pairs and
// self-signed certificates as PEM texts or files, SHA-256 signatures and their verification,
// and decryption of RSA payload texts with a private key or the process key of rsaInit.
// Base64, PBKDF2, random bytes and the AES formats are in shared_core/system/Crypto.hpp.
//
// Every operation returns an Error; OpenSSL failures carry OpenSSL's text (system error 104).
// All operations except rsaInit and rsaPublicKey keep no state and may run on any number of
// threads; rsaInit must have finished before another thread calls rsaPublicKey or decrypts
// with the process key.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "shared_core/Error.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core::system::crypto {

// The SHA-256 digest of the data as its 32 raw bytes (which may include zero bytes). On
// failure the output is left alone.
Error sha256(const std::string& data, std::string* digest);

// The SHA-256 digest of the data as 64 lower-case hexadecimal digits.
Error sha256Hex(const std::string& data, std::string* digest);

// The 32-byte HMAC-SHA-256 of the data under the key. The second form takes the key's
// characters as key bytes.
Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* result);
Error HMAC_SHA2(const std::string& data, const std::string& key,
                std::vector<unsigned char>* result);

// Makes the process RSA key (4096 bits) after reseeding the random generator, and keeps its
// modulus and public exponent as upper-case hexadecimal texts. A failure changes nothing; a
// later call replaces (and frees) the key of an earlier one.
Error rsaInit();

// The process key's public exponent and modulus texts; empty before rsaInit succeeded.
void rsaPublicKey(std::string* exponent, std::string* modulus);

// The number as upper-case hexadecimal text without prefix; empty for a null number, and
// empty (after logging the error) when OpenSSL cannot convert it.
std::string bn_to_string(const BIGNUM* number);

// A new 4096-bit key pair as PEM texts: SubjectPublicKeyInfo and an unencrypted private key.
Error generateRsaKeyPair(std::string* publicKey, std::string* privateKey);

// The same written to two files. An existing file is truncated; the private key file is
// created (or restricted before writing) with owner-only access. A failure can leave both
// files created and partly written.
Error generateRsaKeyFiles(const FilePath& publicKeyPath, const FilePath& privateKeyPath);

// A new key and its self-signed certificate (serial 1, valid from now for 365 days, subject and
// issuer C=US, O=Brenlo and, when not empty, CN=commonName, signed with SHA-256) as PEM texts.
// The common name is UTF-8 text, stored as a UTF8String; ill-formed UTF-8 is refused with the
// library's error, a NUL in it as an invalid argument (generic, 22) before anything is made.
Error generateRsaCertAndKeyPair(const std::string& commonName, std::string& certificate,
                                std::string& privateKey);

// The same written to two files; the private key file as for generateRsaKeyFiles.
Error generateRsaCertAndKeyFiles(const std::string& commonName, const FilePath& certificatePath,
                                 const FilePath& privateKeyPath);

// The PKCS#1 v1.5 RSA signature (raw bytes) of the message's SHA-256 digest with the private
// key given as PEM. An encrypted private key is refused rather than asked for a pass phrase.
Error rsaSign(const std::string& message, const std::string& privateKeyPem, std::string* signature);

// Success when the signature (raw bytes) is the public key's signature of the message's SHA-256
// digest; every other answer of the verifier is a failure. A public key text that cannot be
// read fails with the system error 12 "RSA pub key".
Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKeyPem);

// Decrypts a payload text with `key`, or with the process key when `key` is null, and replaces
// `plaintext` with the result. The text is Base64 of a PKCS#1 v1.5 ciphertext, optionally
// after "$$", or "$RSA-OAEP$" (also written "$RSAES-OAEP$") followed by Base64 of an
// RSA-OAEP ciphertext with SHA-256. "malformed payload" (a "$" without a second one) and
// "unknown algorithm <name>" are system errors 129.
Error rsaPrivateDecrypt(const std::string& payload, std::string* plaintext,
                        EVP_PKEY* key = nullptr);

}  // namespace brenlo::core::system::crypto

// Crypto.hpp: the foundation's cryptographic helpers on OpenSSL 3 libcrypto: OpenSSL's error
// queue as an Error, PBKDF2 key derivation, Base64 text, random bytes, the versioned AES
// buffers (encryption/EncryptionVersion.hpp holds the formats) and the password and text
// encryption built on them. SHA-256, HMAC and the RSA operations live in core/system/Crypto.hpp.
//
// Every operation reports failure as a returned Error; the only exception that leaves this
// module is EncryptionVersionMismatchException (a key or buffer too short for its version).
// Nothing here keeps state apart from the version limits of EncryptionConfiguration.hpp, so
// any number of threads may call these operations at once.
#pragma once

#include <string>
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core::system::crypto {

// The oldest error of the calling thread's OpenSSL error queue, taken off the queue, as a
// system error 104 whose "description" is OpenSSL's text. With an empty queue: a DEBUG record
// and the system error 129 "getLastCryptoError called with no pending error".
Error getLastCryptoError(const ErrorLocation& location);

// Derives `keyLength` bytes from the password with PBKDF2 and HMAC-SHA-256. A salt of fewer
// than 16 bytes ("Invalid salt length") or fewer than 1000 iterations ("Iteration count too
// low") is refused with an invalid-argument error (generic, 22); the salt is tested first. The
// output is empty after any failure.
Error PBKDF2_HMAC_SHA256(const std::string& password, const std::vector<unsigned char>& salt,
                         std::vector<unsigned char>& derivedKey, int keyLength, int iterationCount);

// Standard padded Base64 text on one line (no line breaks at all); 0 bytes give "".
Error base64Encode(const unsigned char* data, int length, std::string& text);
Error base64Encode(const std::vector<unsigned char>& data, std::string& text);

// Decodes standard padded Base64 text. Text whose length is not a multiple of 4, or that holds
// a character outside the alphabet (line breaks and blanks included) or "=" anywhere but in the
// last two places, is refused with an invalid-argument error (generic, 22) instead of decoding
// to fewer or wrong bytes. Empty text succeeds and leaves the output untouched. The first form
// replaces the vector's content; the second appends the bytes to the string.
Error base64Decode(const std::string& text, std::vector<unsigned char>& data);
Error base64Decode(const std::string& text, std::string& data);

// `length` bytes from OpenSSL's random generator.
Error random(unsigned int length, std::vector<unsigned char>& bytes);

// Encrypts `input` in the version that getMaximumEncryptionVersion names (0, 1 or 2; any
// other value is an invalid-argument error and the output is not touched). The IV is never
// stored: the reader needs the same IV. Throws EncryptionVersionMismatchException when the key
// is shorter than the version needs (16 bytes, 32 for version 2).
Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

// The same without an IV. Version 2 needs an IV, so with the maximum at 2 this fails.
Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 std::vector<unsigned char>& output);

// Decrypts a buffer of any version from the minimum on. A leading byte 0x02 or 0x01 is tried
// as version 2 or 1 first; when that attempt fails (DEBUG record "Failed to decrypt versioned
// encryption. Attempting v0 decryption."), the whole buffer is read as version 0, so an
// unversioned buffer that happens to start with such a byte still reads back. A version below
// the minimum is refused. Throws EncryptionVersionMismatchException for a key shorter than 16
// bytes.
// Only a version-2 read is authenticated, and its failure is not reported: the version-0 read
// that follows checks nothing but the padding. A wrong key or a damaged version-2 buffer whose
// length is a multiple of 16 therefore comes back as Success with bytes that are not the data
// about once in 256 (as does a version-0 buffer under a wrong key). A caller that must know sets
// the minimum version to 2, which refuses the fall-back.
Error aesDecrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

// Always version 0, whatever the configured limits: for callers whose buffers are unversioned.
Error aesEncryptNoVersion(const std::vector<unsigned char>& input,
                          const std::vector<unsigned char>& key,
                          const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);
Error aesDecryptNoVersion(const std::vector<unsigned char>& input,
                          const std::vector<unsigned char>& key,
                          const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

// Replaces `password` with its stored text: `keyHash`, the Base64 text of 32 random IV bytes
// followed by the aesEncrypt buffer of the password, and `keyHash` again. The key's characters
// are the key bytes; a key too short for the configured version throws
// EncryptionVersionMismatchException.
Error encryptPassword(const std::string& key, const std::string& keyHash, std::string& password);
Error encryptPassword(const std::string& key, std::string& password);

// Replaces a stored password text with the password. A frame (the same 8 upper-case
// hexadecimal digits at both ends of a text longer than 16 characters) is the stored key hash;
// when it and `keyHash` are both non-empty and differ, nothing is decrypted. Fails for an empty
// key, a body of 32 bytes or fewer, and whatever Base64 or aesDecrypt report.
Error decryptPassword(const std::string& key, const std::string& keyHash, std::string& password);
Error decryptPassword(const std::string& key, std::string& password);

// Whether the stored text carries a key-hash frame as decryptPassword recognises it.
bool hasKeyHash(const std::string& text);

// Encrypts `text` under 256 fresh random IV bytes and hands out the IV (344 characters) and the
// aesEncrypt buffer as Base64 texts. Only a Success makes the outputs valid.
Error encryptAndEncode(const std::string& text, const std::string& key, std::string& ivText,
                       std::string& dataText);

// Decodes the IV and data texts, decrypts, and appends the plaintext to `output` (which is not
// cleared first).
Error decodeAndDecrypt(const std::string& dataText, const std::string& key,
                       const std::string& ivText, std::string& output);

}  // namespace brenlo::core::system::crypto

// EncryptionVersion.hpp: the three formats of encrypted buffers, their writers and readers,
// and the AES ciphers beneath them. aesEncrypt and aesDecrypt (shared_core/system/Crypto.hpp)
// choose the version; callers normally use those.
//
//   version 0  AES-128-CBC ciphertext, PKCS#7 padded          16 * (n / 16 + 1) bytes
//   version 1  0x01, then the same ciphertext                  1 + 16 * (n / 16 + 1) bytes
//   version 2  0x02, AES-256-GCM ciphertext (n bytes), 16-byte tag; the version byte is the
//              additional authenticated data                  n + 17 bytes
//
// Versions 0 and 1 use the first 16 bytes of the key and of the IV, version 2 the first 32
// bytes of the key and 12 of the IV; further bytes are ignored. No format stores its IV: the
// reader must be given the writer's IV. Each call makes and frees its own cipher context, so
// the operations may run on any number of threads.
#pragma once

#include <stdexcept>
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core::system::crypto {

// Thrown by the version writers and readers when the key, or a versioned input, is shorter
// than the version needs.
class EncryptionVersionMismatchException : public std::logic_error {
 public:
  EncryptionVersionMismatchException();
  ~EncryptionVersionMismatchException() override;
};

namespace v1 {

// AES-128-CBC encryption of `dataLength` bytes into `output`, which must have room for
// dataLength + 16 bytes. Adds the bytes written to `outputLength` (callers pass 0) and sets it
// to 0 on failure. An empty IV passes no IV to the cipher; a non-empty IV of fewer than 16
// bytes, or a key of fewer than 16, is refused (invalid argument).
Error aesEncrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, int& outputLength, unsigned char* output);

// AES-128-CBC decryption into `output`, which the caller has sized to at least dataLength;
// on success it is resized to the plaintext's length.
Error aesDecrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

// Writes version 1 (0x01 and the ciphertext). On failure the output is the single byte 0x01.
// Throws EncryptionVersionMismatchException for a key of fewer than 16 bytes.
Error encryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output);

// Reads version 1. Throws EncryptionVersionMismatchException for a key of fewer than 16 bytes
// or an input of fewer than 2.
Error decryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output);

}  // namespace v1

namespace v2 {

// AES-256-GCM encryption of `dataLength` bytes into `output` (as many bytes as the data) and of
// the 16-byte tag into `tag`, which must already hold 16 bytes. The IV must hold at least 12
// bytes: without one the cipher would pick a random IV that no reader could know, so an empty
// or shorter IV is refused (invalid argument), as is a key of fewer than 32 bytes.
Error aesEncrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadLength,
                 std::vector<unsigned char>& tag, int& outputLength, unsigned char* output);

// AES-256-GCM decryption and tag check into `output`, sized by the caller to at least
// dataLength. A tag that does not match empties the output and gives the system error 104
// "Decryption failed - authentication tag mismatch".
Error aesDecrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadLength,
                 unsigned char* tag, int tagLength, std::vector<unsigned char>& output);

// Writes version 2; the output is empty on failure. Throws EncryptionVersionMismatchException
// for a key of fewer than 32 bytes.
Error encryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output);

// Reads version 2. Throws EncryptionVersionMismatchException for a key of fewer than 32 bytes
// or an input of fewer than 17.
Error decryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output);

}  // namespace v2

namespace v0 {

// Writes version 0 (the bare CBC ciphertext); the output is empty on failure. Throws
// EncryptionVersionMismatchException for a key of fewer than 16 bytes.
Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

// Reads version 0. Throws EncryptionVersionMismatchException for a key of fewer than 16 bytes.
Error aesDecrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output);

}  // namespace v0

}  // namespace brenlo::core::system::crypto

/*
 * Writes and reads the three buffer formats through OpenSSL's EVP interface. In each format a
 * buffer-level function checks the key and the input size, sizes the output and calls a
 * pointer-level function, which runs the cipher in the order init, update, final. The v0 functions
 * borrow the cipher functions of v1, since both formats hold the same ciphertext. Short keys and
 * short versioned inputs throw in the buffer-level functions, while size, IV and cipher failures
 * come back as an Error, so a caller has to handle both. The pointer-level functions do not check
 * the room in the output.
 */
#include "shared_core/system/encryption/EncryptionVersion.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include "shared_core/system/Crypto.hpp"

namespace brenlo::core::system::crypto {

namespace {

constexpr std::size_t kCbcKeySize = 16;
constexpr std::size_t kCbcIvSize = 16;
constexpr std::size_t kGcmKeySize = 32;
// GCM in OpenSSL takes a 12-byte IV unless told otherwise, and no call here sets another length. A
// new value would also need an EVP_CTRL_GCM_SET_IVLEN call.
constexpr std::size_t kGcmIvSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr unsigned char kVersion1Byte = 0x01;
constexpr unsigned char kVersion2Byte = 0x02;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is null when OpenSSL cannot allocate a context, so each user tests it before the
// first cipher call. The deleter frees the context on every return path.
CipherContext newCipherContext() {
  return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// The location is a parameter so that the error names the place where the caller expanded
// ERROR_LOCATION, not this helper.
Error invalidArgument(const std::string& message, const ErrorLocation& location) {
  return Error(brenlo_boost::system::error_condition(22, brenlo_boost::system::generic_category()),
               message, location);
}

// The cipher reads a fixed number of key and IV bytes from the vectors' data; shorter vectors
// would make it read past their end.
Error checkKeyAndIv(const std::vector<unsigned char>& key, std::size_t keySize,
                    const std::vector<unsigned char>& iv, std::size_t ivSize, bool ivRequired,
                    const ErrorLocation& location) {
  if (key.size() < keySize) return invalidArgument("Invalid key length", location);
  // An empty IV passes only where it is optional, and ivData then turns it into a null pointer. A
  // partial one, such as 15 bytes for CBC, is refused in either case.
  if ((ivRequired || !iv.empty()) && iv.size() < ivSize)
    return invalidArgument("Invalid IV length", location);
  return Success();
}

// Inputs are handed to the cipher with an int length, and the output needs room beyond it.
Error checkInputSize(std::size_t size, const ErrorLocation& location) {
  // The 64 spare bytes exceed the largest addition made to an input size below, 49 in version 2,
  // so the enlarged output length still fits an int.
  if (size > static_cast<std::size_t>(INT_MAX - 64))
    return invalidArgument("Input too large", location);
  return Success();
}

// data() of an empty vector may be a non-null pointer, from which the cipher would read 16 bytes;
// null tells it that no IV is given.
const unsigned char* ivData(const std::vector<unsigned char>& iv) {
  return iv.empty() ? nullptr : iv.data();
}

// Called before any output is resized, so the exception leaves the caller's output as it was.
// checkKeyAndIv tests the length again for direct callers of the pointer-level functions and
// reports it as an Error.
void requireKey(const std::vector<unsigned char>& key, std::size_t size) {
  if (key.size() < size) throw EncryptionVersionMismatchException();
}

}  // namespace

EncryptionVersionMismatchException::EncryptionVersionMismatchException()
    : std::logic_error("Encryption version mismatch error") {}

EncryptionVersionMismatchException::~EncryptionVersionMismatchException() = default;

namespace v1 {

Error aesEncrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, int& outputLength, unsigned char* output) {
  if (Error error = checkKeyAndIv(key, kCbcKeySize, iv, kCbcIvSize, false, ERROR_LOCATION)) {
    outputLength = 0;
    return error;
  }
  CipherContext context = newCipherContext();
  // The final argument 1 selects encryption. Padding stays at its default, on, which is why even
  // empty data yields a 16-byte block.
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                                    ivData(iv), 1) != 1) {
    outputLength = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  int written = 0;
  // The update writes whole blocks only and keeps the rest in the context. Of 20 bytes it writes
  // 16; the final call adds the other 4 with 12 bytes of padding, 32 in all.
  if (EVP_CipherUpdate(context.get(), output, &written, data, dataLength) == 0) {
    outputLength = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  outputLength += written;
  int finalWritten = 0;
  if (EVP_CipherFinal_ex(context.get(), output + written, &finalWritten) == 0) {
    outputLength = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  outputLength += finalWritten;
  return Success();
}

Error aesDecrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output) {
  if (Error error = checkKeyAndIv(key, kCbcKeySize, iv, kCbcIvSize, false, ERROR_LOCATION))
    return error;
  CipherContext context = newCipherContext();
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), ivData(iv), 0) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  int written = 0;
  // The last whole block is held back, since it may contain the padding: 32 bytes of ciphertext
  // give 16 here, and the final call delivers the remaining 0 to 15.
  if (EVP_CipherUpdate(context.get(), output.data(), &written, data, dataLength) == 0)
    return getLastCryptoError(ERROR_LOCATION);
  int finalWritten = 0;
  // Fails when the data is not a whole number of 16-byte blocks or the padding is malformed. The
  // output then keeps the caller's size and may hold decrypted bytes, so its content counts only
  // after Success.
  if (EVP_CipherFinal_ex(context.get(), output.data() + written, &finalWritten) == 0)
    return getLastCryptoError(ERROR_LOCATION);
  output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
  return Success();
}

Error encryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output) {
  requireKey(key, kCbcKeySize);
  Error error = checkInputSize(input.size(), ERROR_LOCATION);
  int written = 0;
  if (!error) {
    // One byte for the version, the rest for padding with room to spare. Six bytes of input get
    // 39, of which 17 remain: the version byte and one block.
    output.resize(input.size() + 33);
    error = aesEncrypt(input.data(), static_cast<int>(input.size()), key, iv, written,
                       output.data() + 1);
  }
  // Reached after a failure too: `written` is then 0, so one byte remains and index 0 exists for
  // the version byte. The ciphertext already starts at index 1 and need not move.
  output.resize(static_cast<std::size_t>(written) + 1);
  output[0] = kVersion1Byte;
  return error;
}

Error decryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output) {
  requireKey(key, kCbcKeySize);
  // A single byte would be the version byte without any ciphertext. Its value is not compared
  // here; choosing the format is the caller's part.
  if (input.size() < 2) throw EncryptionVersionMismatchException();
  if (Error error = checkInputSize(input.size(), ERROR_LOCATION)) return error;
  // The plaintext is shorter than its padded ciphertext, so this size is enough; aesDecrypt trims
  // it.
  output.resize(input.size() - 1);
  return aesDecrypt(input.data() + 1, static_cast<int>(input.size() - 1), key, iv, output);
}

}  // namespace v1

namespace v2 {

Error aesEncrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadLength,
                 std::vector<unsigned char>& tag, int& outputLength, unsigned char* output) {
  Error error = checkKeyAndIv(key, kGcmKeySize, iv, kGcmIvSize, true, ERROR_LOCATION);
  if (!error && tag.size() < kGcmTagSize)
    error = invalidArgument("Invalid tag length", ERROR_LOCATION);
  if (error) {
    outputLength = 0;
    return error;
  }
  CipherContext context = newCipherContext();
  int written = 0;
  int finalWritten = 0;
  // The chain keeps the order GCM needs: key and IV, additional data, plaintext. A null output
  // marks bytes as additional data; their count lands in `written`, and the data update overwrites
  // it, so only ciphertext is counted.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      (aadLength > 0 && EVP_EncryptUpdate(context.get(), nullptr, &written, aad, aadLength) == 0) ||
      EVP_EncryptUpdate(context.get(), output, &written, data, dataLength) == 0) {
    outputLength = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  outputLength += written;
  // The tag exists only once the final call has run, so it is fetched afterwards. GCM does not
  // pad, and `finalWritten` stays 0.
  if (EVP_EncryptFinal_ex(context.get(), output + written, &finalWritten) == 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    outputLength = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  outputLength += finalWritten;
  return Success();
}

Error aesDecrypt(const unsigned char* data, int dataLength, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadLength,
                 unsigned char* tag, int tagLength, std::vector<unsigned char>& output) {
  if (Error error = checkKeyAndIv(key, kGcmKeySize, iv, kGcmIvSize, true, ERROR_LOCATION))
    return error;
  CipherContext context = newCipherContext();
  int written = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  // A counter of its own, because the data update is skipped when dataLength is 0. With a shared
  // one, the single additional byte would be counted as output and an empty plaintext would come
  // back one byte long.
  int aadWritten = 0;
  if ((aadLength > 0 &&
       EVP_DecryptUpdate(context.get(), nullptr, &aadWritten, aad, aadLength) == 0) ||
      (dataLength > 0 &&
       EVP_DecryptUpdate(context.get(), output.data(), &written, data, dataLength) == 0) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  int finalWritten = 0;
  // This call compares the tag, which must therefore be set before it. The decrypted bytes are
  // already in `output` by now, so a mismatch has to clear them.
  if (EVP_DecryptFinal_ex(context.get(), output.data() + written, &finalWritten) > 0) {
    output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
    return Success();
  }
  output.clear();
  return systemError(104, "Decryption failed - authentication tag mismatch", ERROR_LOCATION);
}

Error encryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output) {
  requireKey(key, kGcmKeySize);
  if (Error error = checkInputSize(input.size(), ERROR_LOCATION)) {
    output.clear();
    return error;
  }
  int written = 0;
  // Room for the version byte and the 16-byte tag, with 32 bytes to spare; trimmed once the
  // ciphertext's length is known.
  output.resize(input.size() + 49);
  std::vector<unsigned char> tag(kGcmTagSize, 0);
  // As additional data the version byte is covered by the tag. The reader passes the first byte of
  // its input in the same role, so a changed version byte fails the comparison.
  const unsigned char aad = kVersion2Byte;
  Error error = aesEncrypt(input.data(), static_cast<int>(input.size()), key, iv, &aad, 1, tag,
                           written, output.data() + 1);
  if (error) {
    output.clear();
    return error;
  }
  // Six bytes of input make 23: the version byte at 0, ciphertext at 1 to 6, the tag at 7 to 22.
  output.resize(static_cast<std::size_t>(written) + 1 + kGcmTagSize);
  output[0] = kVersion2Byte;
  std::copy(tag.begin(), tag.end(), output.begin() + 1 + written);
  return error;
}

Error decryptVersioned(const std::vector<unsigned char>& input,
                       const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       std::vector<unsigned char>& output) {
  requireKey(key, kGcmKeySize);
  // Exactly 17 bytes are valid and stand for an empty plaintext. This test also keeps the
  // subtraction below from wrapping around.
  if (input.size() < 1 + kGcmTagSize) throw EncryptionVersionMismatchException();
  if (Error error = checkInputSize(input.size(), ERROR_LOCATION)) return error;
  const std::size_t dataLength = input.size() - 1 - kGcmTagSize;
  // `output` must not be the same vector as `input`: this resize would cut off the tag before it
  // is copied.
  output.resize(dataLength);
  // Copied because aesDecrypt takes a writable tag pointer and the input is const.
  std::vector<unsigned char> tag(input.end() - static_cast<std::ptrdiff_t>(kGcmTagSize),
                                 input.end());
  return aesDecrypt(input.data() + 1, static_cast<int>(dataLength), key, iv, input.data(), 1,
                    tag.data(), static_cast<int>(kGcmTagSize), output);
}

}  // namespace v2

namespace v0 {

Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output) {
  requireKey(key, kCbcKeySize);
  Error error = checkInputSize(input.size(), ERROR_LOCATION);
  int written = 0;
  if (!error) {
    output.resize(input.size() + 32);
    error = v1::aesEncrypt(input.data(), static_cast<int>(input.size()), key, iv, written,
                           output.data());
  }
  // `written` is still 0 after a failed size check, and v1::aesEncrypt resets it to 0 on its own
  // failures, so both empty the output.
  output.resize(static_cast<std::size_t>(written));
  return error;
}

Error aesDecrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output) {
  requireKey(key, kCbcKeySize);
  if (Error error = checkInputSize(input.size(), ERROR_LOCATION)) return error;
  // No mark identifies this format, so any bytes are tried. A length that is not a multiple of 16,
  // or is 0, fails in the cipher's final call.
  output.resize(input.size());
  return v1::aesDecrypt(input.data(), static_cast<int>(input.size()), key, iv, output);
}

}  // namespace v0

}  // namespace brenlo::core::system::crypto

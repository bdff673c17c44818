/*
 * Turns passwords and texts into encrypted Base64 text and back, on top of OpenSSL. Encryption
 * draws a random IV, runs the AES writer of the configured version and encodes the result;
 * decryption takes the same steps backwards. A stored password carries its IV inside the text and
 * may be framed by a key hash, while encryptAndEncode hands the IV out as a text of its own. Steps
 * stop at the first Error, and encryptPassword, decryptPassword and decodeAndDecrypt write their
 * result last, so a failure leaves the caller's string as it was.
 */
#include "shared_core/system/Crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <climits>
#include <cstddef>
#include <exception>
#include <memory>

#include "core/SafeConvert.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/encryption/EncryptionConfiguration.hpp"
#include "shared_core/system/encryption/EncryptionVersion.hpp"

namespace brenlo::core::system::crypto {

namespace {

// Part of the stored format: decryptPassword cuts the decoded bytes at this offset, so another
// value makes existing stored passwords unreadable.
constexpr std::size_t kPasswordIvSize = 32;
// decodeAndDecrypt does not check for this size; it passes on whatever number of bytes the IV text
// decodes to.
constexpr unsigned int kTextIvSize = 256;
constexpr std::size_t kKeyHashSize = 8;
constexpr std::size_t kMinimumSaltSize = 16;
constexpr int kMinimumIterations = 1000;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

// The callers share the one code 22, so the message is what tells their refusals apart.
Error invalidArgument(const std::string& message, const ErrorLocation& location) {
  return Error(brenlo_boost::system::error_condition(22, brenlo_boost::system::generic_category()),
               message, location);
}

// Tests the ranges directly, so the locale has no say. "=" is left out because isStrictBase64
// accepts it by position.
bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Only text that some padded Base64 encoding produces: OpenSSL's filter would silently skip or
// mangle anything else and hand back fewer or wrong bytes as a success.
bool isStrictBase64(const std::string& text) {
  // Needs a text that is not empty, since 0 passes this test and back() would then have no
  // character to read; base64Decode returns earlier for empty text.
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // At most the last two places count as padding, and the loop below refuses "=" before them.
  // "QQ==" has padding 2 and "QQ" is checked; "Q===" also has padding 2 and fails at index 1;
  // "QQ=Q" has padding 0 and fails at index 2.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Character(text[i])) return false;
  }
  return true;
}

// Lower-case digits do not count, so a text framed by "ab12cd34" is taken as having no frame.
bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A stored password text is framed by its key hash when it is longer than 16 characters and
// starts and ends with the same 8 upper-case hexadecimal digits.
void splitKeyHash(const std::string& text, std::string* keyHash, std::string* body) {
  // Strictly longer than both hashes together, so the two ends cannot overlap and the body keeps
  // at least one character: 17 characters leave a body of 1.
  if (text.size() > 2 * kKeyHashSize) {
    const std::string head = text.substr(0, kKeyHashSize);
    if (head == text.substr(text.size() - kKeyHashSize) &&
        std::all_of(head.begin(), head.end(), isUpperHexDigit)) {
      *keyHash = head;
      *body = text.substr(kKeyHashSize, text.size() - 2 * kKeyHashSize);
      return;
    }
  }
  // An empty hash is how the callers learn that there was no frame; the whole text is then the
  // body.
  keyHash->clear();
  *body = text;
}

// Takes the characters as they are, zero bytes included, and adds no terminator.
std::vector<unsigned char> toBytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace

Error getLastCryptoError(const ErrorLocation& location) {
  // Takes one entry off the queue; later ones stay and would be reported by the next call on this
  // thread.
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    const std::string message = "getLastCryptoError called with no pending error";
    log::logDebugMessage(message, ERROR_LOCATION);
    return systemError(129, message, location);
  }
  // ERR_error_string_n cuts a longer text to the buffer and ends it with a zero byte.
  char text[250] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return systemError(104, text, location);
}

Error PBKDF2_HMAC_SHA256(const std::string& password, const std::vector<unsigned char>& salt,
                         std::vector<unsigned char>& derivedKey, int keyLength,
                         int iterationCount) {
  if (salt.size() < kMinimumSaltSize) {
    derivedKey.clear();
    return invalidArgument("Invalid salt length", ERROR_LOCATION);
  }
  if (iterationCount < kMinimumIterations) {
    derivedKey.clear();
    return invalidArgument("Iteration count too low", ERROR_LOCATION);
  }
  // OpenSSL takes these lengths as int, so larger sizes must be refused before the casts below. A
  // negative keyLength would turn into a huge size in resize.
  if (keyLength < 0 || password.size() > INT_MAX || salt.size() > INT_MAX) {
    derivedKey.clear();
    return invalidArgument("Invalid key derivation argument", ERROR_LOCATION);
  }
  // OpenSSL writes keyLength bytes straight into the vector, so it must have that size before the
  // call.
  derivedKey.resize(static_cast<std::size_t>(keyLength));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterationCount, EVP_sha256(), keyLength,
                        derivedKey.data()) != 1) {
    derivedKey.clear();
    return getLastCryptoError(ERROR_LOCATION);
  }
  return Success();
}

Error base64Encode(const unsigned char* data, int length, std::string& text) {
  // Answered before OpenSSL is involved, so `data` may be null when the length is 0, as it can be
  // for an empty vector.
  if (length == 0) {
    text.clear();
    return Success();
  }
  if (length < 0) return invalidArgument("Invalid Base64 input length", ERROR_LOCATION);
  Bio filter(BIO_new(BIO_f_base64()), &BIO_free_all);
  if (!filter) return getLastCryptoError(ERROR_LOCATION);
  // Without this flag the filter breaks its output into lines, which isStrictBase64 would refuse
  // on the way back and encodedLength does not count.
  BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO* sink = BIO_new(BIO_s_mem());
  if (sink == nullptr) return getLastCryptoError(ERROR_LOCATION);
  // From here on the chain owns the sink and frees it with the filter.
  BIO_push(filter.get(), sink);
  // The filter holds back an incomplete group of 3 bytes until the flush, which writes it with its
  // padding. Without the flush the end of the text would be missing.
  if (BIO_write(filter.get(), data, length) != length || BIO_flush(filter.get()) <= 0 ||
      BIO_seek(sink, 0) == -1)
    return getLastCryptoError(ERROR_LOCATION);

  // Four characters for each started group of 3 bytes: 1 byte gives 4 * (3 / 3) = 4, 4 bytes give
  // 4 * (6 / 3) = 8, and 256 bytes give 4 * (258 / 3) = 344.
  const std::size_t encodedLength = 4 * ((static_cast<std::size_t>(length) + 2) / 3);
  std::string encoded(encodedLength, '\0');
  const int read = BIO_read(sink, encoded.data(), static_cast<int>(encodedLength));
  if (read < 0) {
    if (ERR_peek_error() != 0) ERR_get_error();
    return getLastCryptoError(ERROR_LOCATION);
  }
  encoded.resize(static_cast<std::size_t>(read));
  text = std::move(encoded);
  return Success();
}

Error base64Encode(const std::vector<unsigned char>& data, std::string& text) {
  // Tested before the cast, which could otherwise turn a large size into a negative or a wrong
  // smaller length.
  if (data.size() > INT_MAX) return invalidArgument("Invalid Base64 input length", ERROR_LOCATION);
  return base64Encode(data.data(), static_cast<int>(data.size()), text);
}

Error base64Decode(const std::string& text, std::vector<unsigned char>& data) {
  if (text.empty()) return Success();
  // The size test comes first because the memory BIO and BIO_read below take the length as int.
  if (text.size() > INT_MAX || !isStrictBase64(text))
    return invalidArgument("Invalid Base64 text", ERROR_LOCATION);
  Bio filter(BIO_new(BIO_f_base64()), &BIO_free_all);
  if (!filter) return getLastCryptoError(ERROR_LOCATION);
  BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  // The memory BIO reads from `text` itself without copying it, so `text` must stay unchanged
  // until the read is done.
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (source == nullptr) return getLastCryptoError(ERROR_LOCATION);
  // The filter now owns the source, and BIO_free_all releases both on each way out.
  BIO_push(filter.get(), source);

  data.clear();
  // The text's size is more than enough room, as 4 characters give at most 3 bytes; the resize
  // after the read cuts the vector to the bytes decoded.
  data.resize(text.size());
  const int read = BIO_read(filter.get(), data.data(), static_cast<int>(text.size()));
  if (read < 0) return getLastCryptoError(ERROR_LOCATION);
  data.resize(static_cast<std::size_t>(read));
  return Success();
}

Error base64Decode(const std::string& text, std::string& data) {
  // Decodes into a buffer of its own, so a refused text leaves `data` unchanged and a good one is
  // added after what it already holds.
  std::vector<unsigned char> bytes;
  Error error = base64Decode(text, bytes);
  if (error) return error;
  data.append(bytes.begin(), bytes.end());
  return Success();
}

Error random(unsigned int length, std::vector<unsigned char>& bytes) {
  // RAND_bytes takes an int count.
  if (length > INT_MAX) return invalidArgument("Invalid random length", ERROR_LOCATION);
  bytes.resize(length);
  // RAND_bytes reports failure as 0 or as -1, so both must be caught here.
  if (RAND_bytes(bytes.data(), static_cast<int>(length)) <= 0)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output) {
  // Read anew for each call, so a changed limit applies from the next buffer on. Buffers written
  // earlier under another version are told apart by aesDecrypt.
  const int version = getMaximumEncryptionVersion();
  switch (version) {
    case 0:
      return v0::aesEncrypt(input, key, iv, output);
    case 1:
      return v1::encryptVersioned(input, key, iv, output);
    case 2:
      return v2::encryptVersioned(input, key, iv, output);
    default:
      return invalidArgument("Encryption version error: Unrecognized maximum version value: " +
                                 safe_convert::numberToString(version, true),
                             ERROR_LOCATION);
  }
}

Error aesEncrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 std::vector<unsigned char>& output) {
  return aesEncrypt(input, key, std::vector<unsigned char>(), output);
}

Error aesDecrypt(const std::vector<unsigned char>& input, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& output) {
  // An empty buffer has no version byte; it goes straight to the unversioned reader.
  const int first = input.empty() ? -1 : input[0];
  try {
    // A first byte of 0x02 is only a hint, because a version-0 buffer may start with it by chance.
    // The throw serves as a jump to the handler below, which drops this error and lets version 0
    // try; an exception from the reader itself takes the same way.
    if (first == 0x02) {
      Error error = v2::decryptVersioned(input, key, iv, output);
      if (!error) return error;
      throw EncryptionVersionMismatchException();
    }
    if (first == 0x01) {
      // A refusal here is returned, not thrown, so it skips the handler and version 0 is not
      // tried.
      Error error = isDecryptionVersionAllowed(1);
      if (error) return error;
      error = v1::decryptVersioned(input, key, iv, output);
      if (!error) return error;
      throw EncryptionVersionMismatchException();
    }
  } catch (...) {
    // Whatever the versioned attempt left on OpenSSL's queue must not stand in for the error
    // of the version-0 attempt below.
    ERR_clear_error();
    log::logDebugMessage("Failed to decrypt versioned encryption. Attempting v0 decryption.",
                         ERROR_LOCATION);
  }
  // Reached by buffers without a version byte as well as by failed versioned attempts, so a
  // minimum version above 0 refuses both.
  Error error = isDecryptionVersionAllowed(0);
  if (error) return error;
  return v0::aesDecrypt(input, key, iv, output);
}

Error aesEncryptNoVersion(const std::vector<unsigned char>& input,
                          const std::vector<unsigned char>& key,
                          const std::vector<unsigned char>& iv,
                          std::vector<unsigned char>& output) {
  return v0::aesEncrypt(input, key, iv, output);
}

Error aesDecryptNoVersion(const std::vector<unsigned char>& input,
                          const std::vector<unsigned char>& key,
                          const std::vector<unsigned char>& iv,
                          std::vector<unsigned char>& output) {
  return v0::aesDecrypt(input, key, iv, output);
}

// `keyHash` is written as given. splitKeyHash strips it again when it is 8 upper-case hexadecimal
// digits, and an empty one gives a text without a frame.
Error encryptPassword(const std::string& key, const std::string& keyHash, std::string& password) {
  const std::vector<unsigned char> keyBytes = toBytes(key);
  const std::vector<unsigned char> plaintext = toBytes(password);
  std::vector<unsigned char> iv;
  Error error = random(kPasswordIvSize, iv);
  if (error) return error;
  std::vector<unsigned char> encrypted;
  error = aesEncrypt(plaintext, keyBytes, iv, encrypted);
  if (error) return error;
  // The IV goes first, where decryptPassword expects it. With an encrypted buffer of 16 bytes the
  // body is 48 bytes, its Base64 text 64 characters, and the stored text 80 with an 8-digit hash
  // at both ends.
  std::vector<unsigned char> body = iv;
  body.insert(body.end(), encrypted.begin(), encrypted.end());
  std::string encoded;
  error = base64Encode(body, encoded);
  if (error) return error;
  password = keyHash + encoded + keyHash;
  return Success();
}

Error encryptPassword(const std::string& key, std::string& password) {
  return encryptPassword(key, std::string(), password);
}

Error decryptPassword(const std::string& key, const std::string& keyHash, std::string& password) {
  if (key.empty())
    return Error("encrypt", 1, "Cannot decrypt password due to missing secure key", ERROR_LOCATION);
  std::string storedKeyHash;
  std::string body;
  splitKeyHash(password, &storedKeyHash, &body);
  // Compared before any decoding, so a wrong key is named as such. When either hash is empty there
  // is nothing to compare and decryption goes on.
  if (!storedKeyHash.empty() && !keyHash.empty() && storedKeyHash != keyHash) {
    return Error("encryption", 1,
                 "Cannot decrypt password due to mismatched keys, encryption key hash (" +
                     storedKeyHash + "), decryption key hash (" + keyHash + ")",
                 ERROR_LOCATION);
  }
  std::vector<unsigned char> decoded;
  Error error = base64Decode(body, decoded);
  if (error) return error;
  // At least one byte must follow the IV. An empty password text also ends here, since
  // base64Decode succeeds on it with no bytes.
  if (decoded.size() <= kPasswordIvSize)
    return Error("encryption", 1, "The encrypted password is too short", ERROR_LOCATION);
  const std::vector<unsigned char> iv(
      decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(kPasswordIvSize));
  const std::vector<unsigned char> encrypted(
      decoded.begin() + static_cast<std::ptrdiff_t>(kPasswordIvSize), decoded.end());
  std::vector<unsigned char> plaintext;
  error = aesDecrypt(encrypted, toBytes(key), iv, plaintext);
  if (error) return error;
  password.assign(plaintext.begin(), plaintext.end());
  return Success();
}

// The empty hash turns off the comparison of hashes, but a frame in the stored text is still
// recognised and removed.
Error decryptPassword(const std::string& key, std::string& password) {
  return decryptPassword(key, std::string(), password);
}

bool hasKeyHash(const std::string& text) {
  std::string keyHash;
  std::string body;
  splitKeyHash(text, &keyHash, &body);
  return !keyHash.empty();
}

// The IV text must be kept with the data text, as the data does not contain it. `ivText` is
// written before `dataText`, so it may already have changed when the second encoding fails.
Error encryptAndEncode(const std::string& text, const std::string& key, std::string& ivText,
                       std::string& dataText) {
  const std::vector<unsigned char> plaintext = toBytes(text);
  const std::vector<unsigned char> keyBytes = toBytes(key);
  std::vector<unsigned char> iv;
  Error error = random(kTextIvSize, iv);
  if (error) return error;
  std::vector<unsigned char> encrypted;
  error = aesEncrypt(plaintext, keyBytes, iv, encrypted);
  if (error) return error;
  error = base64Encode(iv, ivText);
  if (error) return error;
  return base64Encode(encrypted, dataText);
}

// Here the data text comes before the key and the IV text after it, unlike the order in
// encryptAndEncode; three of the parameters have the same type, so the compiler does not notice a
// swap.
Error decodeAndDecrypt(const std::string& dataText, const std::string& key,
                       const std::string& ivText, std::string& output) {
  const std::vector<unsigned char> keyBytes = toBytes(key);
  std::vector<unsigned char> iv;
  Error error = base64Decode(ivText, iv);
  if (error) return error;
  std::vector<unsigned char> encrypted;
  error = base64Decode(dataText, encrypted);
  if (error) return error;
  std::vector<unsigned char> plaintext;
  error = aesDecrypt(encrypted, keyBytes, iv, plaintext);
  if (error) return error;
  // The plaintext is added only once each step has succeeded, so a failure leaves `output`
  // unchanged.
  output.append(plaintext.begin(), plaintext.end());
  return Success();
}

}  // namespace brenlo::core::system::crypto

// The foundation's crypto helpers against the openssl command line: PBKDF2, Base64, the
// error queue, and the stored password and text formats.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared_core/LogTestSupport.hpp"
#include "shared_core/system/Crypto.hpp"
#include "shared_core/system/CryptoTestSupport.hpp"
#include "shared_core/system/encryption/EncryptionConfiguration.hpp"
#include "shared_core/system/encryption/EncryptionVersion.hpp"

namespace brenlo::core::system::crypto {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::byteRun;
using testing::openssl;
using testing::toHex;

// `openssl kdf` prints "AB:CD:...".
std::string kdfHex(const std::string& output) {
  // Keeps only the hexadecimal digits and lowers them, so colons and the final line break drop
  // out: "AB:CD" becomes "abcd", the form toHex gives.
  std::string hex;
  for (char c : output) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

TEST(CryptoErrorQueue, EmptyQueueGives129) {
  // The queue belongs to the thread, so entries left by an earlier test would otherwise be taken
  // here.
  ERR_clear_error();
  Error error = getLastCryptoError(ERROR_LOCATION);
  EXPECT_EQ(error.getCode(), 129);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getProperty("description"), "getLastCryptoError called with no pending error");
}

TEST(CryptoErrorQueue, OldestErrorIsTakenAndTheNewerStays) {
  ERR_clear_error();
  // Two real failures: a PEM text without a key, then an unknown digest name.
  BIO* source = BIO_new_mem_buf("no key here", -1);
  EXPECT_EQ(PEM_read_bio_PUBKEY(source, nullptr, nullptr, nullptr), nullptr);
  BIO_free(source);
  // Peeking leaves the entry in the queue, where getLastCryptoError must still find it.
  const unsigned long first = ERR_peek_error();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);
  const unsigned long newest = ERR_peek_last_error();
  // With two equal codes the checks below could not tell which of the two entries was taken.
  ASSERT_NE(newest, first);

  char expected[250];
  ERR_error_string_n(first, expected, sizeof(expected));
  Error error = getLastCryptoError(ERROR_LOCATION);
  EXPECT_EQ(error.getCode(), 104);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getProperty("description"), expected);
  // The newest entry is still queued, so the call neither took it nor cleared the whole queue.
  EXPECT_EQ(ERR_peek_last_error(), newest);
  // The entries left over would otherwise be the first ones the next test of this thread sees.
  ERR_clear_error();
}

TEST(Pbkdf2, MatchesTheCommandLine) {
  struct Case {
    const char* password;
    Bytes salt;
    int iterations;
    int keyLength;
  };
  // SHA-256 gives 32 bytes per PBKDF2 block, so the key lengths cover one whole block (32), a cut
  // block (16) and two blocks (64). The first case also uses the smallest salt and iteration count
  // that are accepted: the next test shows 15 bytes and 999 iterations refused.
  const Case cases[] = {{"password", byteRun(0x00, 16), 1000, 32},
                        {"", byteRun(0x40, 20), 1000, 16},
                        {"a longer pass phrase", byteRun(0x80, 32), 4096, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The old bytes must be replaced; if the key were appended to them, the size check below would
    // be off by three.
    Bytes key{1, 2, 3};
    ASSERT_FALSE(PBKDF2_HMAC_SHA256(c.password, c.salt, key, c.keyLength, c.iterations));
    ASSERT_EQ(key.size(), static_cast<std::size_t>(c.keyLength));
    // The salt travels as hexadecimal because the first one starts with a zero byte, which no
    // command-line argument can carry.
    const std::string expected = kdfHex(openssl(
        {"kdf", "-keylen", std::to_string(c.keyLength), "-kdfopt", "digest:SHA256", "-kdfopt",
         std::string("pass:") + c.password, "-kdfopt", "hexsalt:" + toHex(c.salt), "-kdfopt",
         "iter:" + std::to_string(c.iterations), "PBKDF2"}));
    EXPECT_EQ(toHex(key), expected);
  }
}

TEST(Pbkdf2, RefusesShortSaltsAndFewIterations) {
  struct Case {
    const char* name;
    std::size_t saltSize;
    int iterations;
    const char* message;
  };
  // Each value is one below its limit. The third case breaks both rules, so its message fixes the
  // order of the two tests.
  const Case cases[] = {{"15-byte salt", 15, 1000, "Invalid salt length"},
                        {"999 iterations", 16, 999, "Iteration count too low"},
                        {"both: the salt is tested first", 15, 999, "Invalid salt length"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key{1, 2, 3};
    Error error = PBKDF2_HMAC_SHA256("password", Bytes(c.saltSize, 7), key, 32, c.iterations);
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(error.getName(), "generic");
    EXPECT_EQ(error.getMessage(), c.message);
    // A refused call empties the key, so a caller that overlooks the error does not go on with the
    // old bytes.
    EXPECT_TRUE(key.empty());
  }
}

TEST(Base64, EncodesAsTheCommandLineOnOneLine) {
  // Sizes 1, 2 and 3 end in two, one and no padding characters. 1000 bytes give 4 * 334 = 1336
  // characters, far more than one line of wrapped Base64, so a line break would show.
  for (std::size_t size : {1u, 2u, 3u, 100u, 1000u}) {
    SCOPED_TRACE(size);
    Bytes data;
    // The cast wraps modulo 256, and since 7 is odd, 256 steps pass before a value repeats: the
    // 1000-byte case holds every byte value.
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<unsigned char>(i * 7 + 3));
    std::string text;
    ASSERT_FALSE(base64Encode(data, text));
    EXPECT_EQ(text.size(), 4 * ((size + 2) / 3));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The -A option keeps the command's output on one line without a final line break, so the
    // texts compare exactly.
    std::string expected = openssl({"base64", "-A"}, std::string(data.begin(), data.end()));
    EXPECT_EQ(text, expected);

    // The 42 must be gone afterwards: decoding a non-empty text replaces the vector's contents.
    Bytes decoded{42};
    ASSERT_FALSE(base64Decode(text, decoded));
    EXPECT_EQ(decoded, data);
  }
  // Encoding no bytes succeeds too and still overwrites the old text.
  std::string text = "old";
  ASSERT_FALSE(base64Encode(Bytes(), text));
  EXPECT_EQ(text, "");
}

TEST(Base64, DecodesIntoVectorOrAppendsToString) {
  // Empty text is a success that leaves the vector as it was, unlike a non-empty text, which
  // replaces the contents.
  Bytes untouched{1, 2};
  ASSERT_FALSE(base64Decode("", untouched));
  EXPECT_EQ(untouched, (Bytes{1, 2}));

  std::string appended = "pre:";
  // "AGFi" is the bytes 00 61 62. The expected text needs its explicit length of 7, since a plain
  // literal would end at the zero byte.
  ASSERT_FALSE(base64Decode("AGFi", appended));
  EXPECT_EQ(appended, std::string("pre:\0ab", 7));
}

TEST(Base64, RefusesTextNoEncoderWrites) {
  // OpenSSL's filter would answer each of these with fewer or wrong bytes and no error.
  const char* const cases[] = {
      "YWI",  "Y",        "YW*j", "YWJj\nYWJj", "YWJjYWJj\n", "YW Jj",      "YWI=YWJj",
      "=YWJ", "YWJj====", "Y===", "YQ=a",       "YWJj-_w=",   "\xc3\xa9YWJ"};
  // Seven of the cases, such as "YW*j", "=YWJ" and "YWI=YWJj", have a length divisible by four, so
  // a length check alone would let them through: the alphabet and the place and number of the
  // padding characters count as well.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Bytes data{5};
    Error error = base64Decode(text, data);
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(error.getName(), "generic");
    // Both overloads leave their target as it was on a refusal, so no partly decoded data reaches
    // the caller.
    EXPECT_EQ(data, (Bytes{5}));
    std::string appended = "keep";
    EXPECT_TRUE(base64Decode(text, appended));
    EXPECT_EQ(appended, "keep");
  }
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  Bytes bytes{1, 2, 3};
  // Asking for no bytes is a success that empties the vector.
  ASSERT_FALSE(random(0, bytes));
  EXPECT_TRUE(bytes.empty());
  Bytes first;
  Bytes second;
  ASSERT_FALSE(random(32, first));
  ASSERT_FALSE(random(32, second));
  EXPECT_EQ(first.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(first, second);
}

// The stored password texts. Keys are texts whose characters are the key bytes.
class PasswordTest : public testing::TempDirTest {
 protected:
  // The version limits outlive a test, so they are set on both sides of it: a limit left at 2
  // would change the stored format that the other tests take apart byte by byte.
  void SetUp() override {
    TempDirTest::SetUp();
    setMaximumEncryptionVersion(0);
    setMinimumEncryptionVersion(0);
  }
  void TearDown() override {
    setMaximumEncryptionVersion(0);
    setMinimumEncryptionVersion(0);
    TempDirTest::TearDown();
  }
  // Sixteen characters make an AES-128 key; the command line gets the same bytes through toHex.
  const std::string m_key = "0123456789abcdef";
};

TEST_F(PasswordTest, StoredTextIsIvAndCbcCiphertextReadableByTheCommandLine) {
  std::string stored = "hunter2";
  ASSERT_FALSE(encryptPassword(m_key, stored));
  const std::string body = openssl({"base64", "-d", "-A"}, stored);
  // 32 IV bytes, then "hunter2" padded from 7 bytes to one block of 16.
  ASSERT_EQ(body.size(), 32u + 16u);
  // CBC uses 16 IV bytes, so only the first half of the stored 32 goes to the command line; the
  // ciphertext still starts at offset 32.
  const Bytes iv(body.begin(), body.begin() + 16);
  const std::string plain = openssl({"enc", "-d", "-aes-128-cbc", "-K", toHex(m_key), "-iv",
                                     toHex(iv), "-in", file("ct", body.substr(32)).string()});
  EXPECT_EQ(plain, "hunter2");
}

TEST_F(PasswordTest, RoundTripsWithAndWithoutKeyHash) {
  struct Case {
    const char* name;
    const char* writtenHash;
    const char* readHash;
  };
  // A framed text is the hash, the Base64 body and the hash again. The two hashes are compared
  // only when the text has a frame and the reader passes a hash, which is why the second and
  // fourth cases succeed.
  const Case cases[] = {{"unframed, read without hash", "", ""},
                        {"unframed, read with any hash", "", "0011AABB"},
                        {"framed, read with the same hash", "DEADBEEF", "DEADBEEF"},
                        {"framed, read without hash", "DEADBEEF", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = "s3cret pass";
    ASSERT_FALSE(encryptPassword(m_key, c.writtenHash, stored));
    const std::string hash = c.writtenHash;
    // For an empty hash both substrings are empty, so these two checks say something only about
    // the framed cases.
    EXPECT_EQ(stored.substr(0, hash.size()), hash);
    EXPECT_EQ(stored.substr(stored.size() - hash.size()), hash);
    EXPECT_EQ(hasKeyHash(stored), !hash.empty());
    ASSERT_FALSE(decryptPassword(m_key, c.readHash, stored));
    EXPECT_EQ(stored, "s3cret pass");
  }
}

TEST_F(PasswordTest, MismatchedKeyHashIsRefusedBeforeDecrypting) {
  std::string stored = "pw";
  ASSERT_FALSE(encryptPassword(m_key, "AAAA1111", stored));
  // decryptPassword works in place, so a copy is needed to show that a refusal leaves the stored
  // text readable with the right key.
  const std::string before = stored;
  Error error = decryptPassword(m_key, "BBBB2222", stored);
  EXPECT_EQ(error.getName(), "encryption");
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_EQ(error.getMessage(),
            "Cannot decrypt password due to mismatched keys, encryption key hash (AAAA1111), "
            "decryption key hash (BBBB2222)");
  EXPECT_EQ(stored, before);
}

TEST_F(PasswordTest, FramesTheReaderDoesNotRecognise) {
  struct Case {
    const char* name;
    const char* hash;
  };
  // The writer puts any text around the body, but the reader knows only eight upper-case
  // hexadecimal digits, the same at both ends. With nine digits it would compare "ABCDEF12" with
  // "BCDEF123".
  const Case cases[] = {{"lower-case hexadecimal", "deadbeef"},
                        {"seven digits", "ABCDEF1"},
                        {"nine digits", "ABCDEF123"},
                        {"not hexadecimal", "GHIJKLMN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = "pw";
    ASSERT_FALSE(encryptPassword(m_key, c.hash, stored));
    EXPECT_FALSE(hasKeyHash(stored));
    std::string read = stored;
    // The unrecognised frame is read as part of the Base64 text. "deadbeef" twice around 64
    // characters gives 80, which decode to 60 bytes; less the 32 IV bytes that leaves 28, not a
    // whole number of AES blocks. Seven or nine digits give 78 or 82 characters, which is not
    // Base64 at all.
    EXPECT_TRUE(decryptPassword(m_key, c.hash, read));
    EXPECT_NE(read, "pw");
  }
}

TEST_F(PasswordTest, KeyHashFrameNeedsMoreThan16Characters) {
  EXPECT_FALSE(hasKeyHash(""));
  // Two matching hashes with nothing between them are not a frame; one character between them is
  // enough, whatever it is.
  EXPECT_FALSE(hasKeyHash("ABCDEF12ABCDEF12"));
  EXPECT_TRUE(hasKeyHash("ABCDEF12xABCDEF12"));
  EXPECT_FALSE(hasKeyHash("ABCDEF12xABCDEF13"));
}

TEST_F(PasswordTest, EmptyPasswordIs64Characters) {
  std::string stored;
  ASSERT_FALSE(encryptPassword(m_key, stored));
  // 48 bytes encode to 4 * 16 = 64 characters without padding characters. A stored empty password
  // thus differs from no stored text, which the reader refuses as too short.
  EXPECT_EQ(stored.size(), 64u);  // 32 IV bytes and one padding block
  ASSERT_FALSE(decryptPassword(m_key, stored));
  EXPECT_EQ(stored, "");
}

TEST_F(PasswordTest, FailureTexts) {
  struct Case {
    const char* name;
    std::string key;
    std::string stored;
    const char* errorName;
    const char* message;
  };
  // Exactly the IV and no ciphertext, the longest body that is still too short.
  std::string thirtyTwo;
  ASSERT_FALSE(base64Encode(Bytes(32, 9), thirtyTwo));
  // The first case has neither key nor stored text and reports the key, so the key is tested
  // before the length.
  const Case cases[] = {
      {"empty key", "", "", "encrypt", "Cannot decrypt password due to missing secure key"},
      {"empty key, stored text", "", "AAAA", "encrypt",
       "Cannot decrypt password due to missing secure key"},
      {"32 bytes only", m_key, thirtyTwo, "encryption", "The encrypted password is too short"},
      {"nothing stored", m_key, "", "encryption", "The encrypted password is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string password = c.stored;
    Error error = decryptPassword(c.key, password);
    EXPECT_EQ(error.getName(), c.errorName);
    EXPECT_EQ(error.getCode(), 1);
    EXPECT_EQ(error.getMessage(), c.message);
  }
}

TEST_F(PasswordTest, WrongKeyOrShortKey) {
  std::string stored = "pw";
  ASSERT_FALSE(encryptPassword(m_key, stored));
  // Without a key hash nothing tells a wrong key apart but the padding, and a wrong key leaves
  // valid padding about one time in 256 (the IV is random, so which run is unpredictable): the
  // read then succeeds with other text. Never with the password itself.
  std::string read = stored;
  const Error wrongKey = decryptPassword("fedcba9876543210", read);
  EXPECT_TRUE(wrongKey || read != "pw") << read;
  read = stored;
  // A key of unusable length is thrown as an exception, not returned as an Error, so callers must
  // be ready for both.
  EXPECT_THROW(decryptPassword("short", read), EncryptionVersionMismatchException);
  std::string password = "pw";
  EXPECT_THROW(encryptPassword("", password), EncryptionVersionMismatchException);
}

TEST_F(PasswordTest, Version2PasswordsRoundTrip) {
  setMaximumEncryptionVersion(2);
  // The version 2 tests use a key of 32 bytes, twice the length of the version 0 key.
  const std::string key32 = m_key + m_key;
  std::string stored = "pw";
  ASSERT_FALSE(encryptPassword(key32, "CAFEF00D", stored));
  ASSERT_FALSE(decryptPassword(key32, "CAFEF00D", stored));
  EXPECT_EQ(stored, "pw");
}

TEST_F(PasswordTest, TextPairRoundTripsAndAppends) {
  std::string ivText;
  std::string dataText;
  ASSERT_FALSE(encryptAndEncode("some text", m_key, ivText, dataText));
  // The IV text holds 256 bytes: 4 * ((256 + 2) / 3) = 344 characters.
  EXPECT_EQ(ivText.size(), 344u);
  EXPECT_EQ(dataText.size(), 24u);  // 16 bytes of ciphertext

  // decodeAndDecrypt appends to its output, whereas decryptPassword replaces its argument.
  std::string output = "kept:";
  ASSERT_FALSE(decodeAndDecrypt(dataText, m_key, ivText, output));
  EXPECT_EQ(output, "kept:some text");

  // The command line reads the pair with the first 16 bytes of the IV.
  const std::string iv = openssl({"base64", "-d", "-A"}, ivText);
  ASSERT_EQ(iv.size(), 256u);
  const std::string data = openssl({"base64", "-d", "-A"}, dataText);
  EXPECT_EQ(openssl({"enc", "-d", "-aes-128-cbc", "-K", toHex(m_key), "-iv",
                     toHex(iv.substr(0, 16)), "-in", file("ct", data).string()}),
            "some text");

  std::string untouched = "kept:";
  // The data is valid and only the IV text is not, yet the output stays untouched.
  EXPECT_EQ(decodeAndDecrypt(dataText, m_key, "not base64!", untouched).getCode(), 22);
  EXPECT_EQ(untouched, "kept:");
}

// The DEBUG records of the error queue and of the fall-back to version 0.
class CryptoDebugRecords : public log::testing::LoggerFixture {
 protected:
  // Counts over all records captured so far in the test, so an unchanged count means that the last
  // call added none.
  int count(const std::string& text) const {
    int found = 0;
    for (const auto& record : capture->records()) {
      if (record.level == log::DEBUG && record.text.find(text) != std::string::npos) ++found;
    }
    return found;
  }
  void TearDown() override {
    setMaximumEncryptionVersion(0);
    setMinimumEncryptionVersion(0);
    log::testing::LoggerFixture::TearDown();
  }
};

TEST_F(CryptoDebugRecords, EmptyErrorQueueWritesOneRecord) {
  ERR_clear_error();
  EXPECT_EQ(getLastCryptoError(ERROR_LOCATION).getCode(), 129);
  EXPECT_EQ(count("getLastCryptoError called with no pending error"), 1);
}

TEST_F(CryptoDebugRecords, FailedVersionedReadIsLoggedBeforeTheFallBack) {
  const Bytes key = byteRun(0, 32);
  const Bytes iv = byteRun(0x10, 16);
  const std::string fallBack = "Failed to decrypt versioned encryption. Attempting v0 decryption.";
  setMaximumEncryptionVersion(2);
  Bytes buffer;
  ASSERT_FALSE(aesEncrypt(Bytes{'a', 'b'}, key, iv, buffer));
  Bytes plain;
  ASSERT_FALSE(aesDecrypt(buffer, key, iv, plain));
  EXPECT_EQ(count(fallBack), 0);
  // One flipped bit makes the versioned read fail. The version 0 attempt that follows fails as
  // well, so the caller gets an error and the log one record.
  buffer[3] ^= 0x01;
  EXPECT_TRUE(aesDecrypt(buffer, key, iv, plain));
  EXPECT_EQ(count(fallBack), 1);

  // A version refused by the minimum is refused at once, without a fall-back.
  setMaximumEncryptionVersion(1);
  ASSERT_FALSE(aesEncrypt(Bytes{'a', 'b'}, key, iv, buffer));
  setMinimumEncryptionVersion(2);
  EXPECT_EQ(aesDecrypt(buffer, key, iv, plain).getCode(), 22);
  // Still the one record of the damaged buffer above.
  EXPECT_EQ(count(fallBack), 1);
}

}  // namespace
}  // namespace brenlo::core::system::crypto

// The three buffer formats against independent readers (the openssl command line for CBC, a
// separate EVP program for GCM), the version limits and the fall-back to version 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared_core/system/Crypto.hpp"
#include "shared_core/system/CryptoTestSupport.hpp"
#include "shared_core/system/encryption/EncryptionConfiguration.hpp"
#include "shared_core/system/encryption/EncryptionVersion.hpp"

namespace brenlo::core::system::crypto {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::byteRun;
using testing::fromHex;
using testing::openssl;
using testing::runProcess;
using testing::toHex;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every test starts and ends with the process defaults (write version 0, read all three).
class EncryptionVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLimits(); }
  // Runs even when a failed ASSERT leaves the test body early, so a limit set there cannot change
  // the format that the next test writes.
  void TearDown() override { resetLimits(); }
  static void resetLimits() {
    setMaximumEncryptionVersion(0);
    setMinimumEncryptionVersion(0);
  }

  // What the openssl command line makes of the plaintext in AES-128-CBC.
  static std::string opensslCbc(const std::string& plaintext, const Bytes& key, const Bytes& iv) {
    // With -K the tool takes the key itself instead of deriving one from a password, so its output
    // is the bare padded ciphertext, without a salt header.
    return openssl({"enc", "-aes-128-cbc", "-K", toHex(key), "-iv", toHex(iv)}, plaintext);
  }

  // The separate GCM program's reading of a version-2 buffer; empty when it refuses the tag.
  static std::string gcmTool(const Bytes& key, const Bytes& iv, const Bytes& buffer) {
    // Ciphertext and tag together; the version byte travels separately as the additional data. The
    // buffer must not be empty.
    const Bytes body(buffer.begin() + 1, buffer.end());
    testing::ProcessResult result = runProcess(
        {BRENLO_GCM_DECRYPT_TOOL, toHex(key), toHex(iv), toHex(Bytes{buffer[0]}), toHex(body)});
    if (result.status != 0) return std::string();
    // The tool prints the plaintext as hex on its first line. The "|ok" suffix tells an empty
    // plaintext that was read correctly from the empty string returned for a refusal.
    const Bytes plain = fromHex(result.out.substr(0, result.out.find('\n')));
    return std::string(plain.begin(), plain.end()) + "|ok";
  }

  const Bytes m_key16 = byteRun(0x00, 16);
  const Bytes m_key32 = byteRun(0x00, 32);
  // Long enough for all three formats: versions 0 and 1 use all 16 bytes, version 2 the first 12.
  const Bytes m_iv = byteRun(0x10, 16);
};

TEST_F(EncryptionVersionTest, Version0AndVersion1MatchTheCommandLine) {
  const std::string expected = opensslCbc("secret", m_key16, m_iv);
  // Six bytes pad to one block. The check also stops the test when the command produced nothing to
  // compare with.
  ASSERT_EQ(expected.size(), 16u);

  Bytes buffer;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, m_iv, buffer));
  EXPECT_EQ(toHex(buffer), toHex(expected));

  setMaximumEncryptionVersion(1);
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, m_iv, buffer));
  EXPECT_EQ(toHex(buffer), "01" + toHex(expected));

  // A buffer the command line wrote reads back through the version-0 reader.
  Bytes plain;
  // The maximum is still 1 here. It governs writing, so an unversioned buffer must remain
  // readable.
  ASSERT_FALSE(aesDecrypt(bytesOf(expected), m_key16, m_iv, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret");
}

TEST_F(EncryptionVersionTest, Version2IsReadByAnIndependentGcmProgram) {
  setMaximumEncryptionVersion(2);
  // Exactly 12 bytes, because the whole vector is handed to the separate program, whereas the
  // version 2 writer would ignore any excess.
  const Bytes iv12 = byteRun(0x10, 12);
  // An empty text, one shorter than a block, and one of 40 bytes that ends inside its third block.
  for (const std::string& plaintext :
       {std::string(), std::string("secret"), std::string(40, 'x')}) {
    SCOPED_TRACE(plaintext.size());
    Bytes buffer;
    ASSERT_FALSE(aesEncrypt(bytesOf(plaintext), m_key32, iv12, buffer));
    ASSERT_EQ(buffer.size(), plaintext.size() + 17);
    EXPECT_EQ(buffer[0], 0x02);
    EXPECT_EQ(gcmTool(m_key32, iv12, buffer), plaintext + "|ok");

    // The version byte is authenticated: the same bytes under another version byte fail.
    Bytes relabelled = buffer;
    // The tool authenticates whatever first byte it is given, so 0x03 in place of 0x02 makes the
    // tag wrong although ciphertext and tag are unchanged.
    relabelled[0] = 0x03;
    EXPECT_EQ(gcmTool(m_key32, iv12, relabelled), "");

    Bytes plain;
    ASSERT_FALSE(aesDecrypt(buffer, m_key32, iv12, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), plaintext);
  }
}

TEST_F(EncryptionVersionTest, AnyChangedByteOfAVersion2BufferFails) {
  setMaximumEncryptionVersion(2);
  Bytes buffer;
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key32, m_iv, buffer));
  // The buffer has 23 bytes: indexes 1 to 6 change the ciphertext, 7 to 22 the tag. Byte 0 is left
  // alone so that the buffer still presents itself as version 2 to the selecting reader below.
  for (std::size_t i = 1; i < buffer.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes changed = buffer;
    changed[i] ^= 0x01;
    // Filled beforehand, so that an empty result proves the reader cleared it and did not merely
    // leave it untouched.
    Bytes plain{1, 2, 3};
    // Called directly to see the tag error itself, before any fall-back.
    Error error = v2::decryptVersioned(changed, m_key32, m_iv, plain);
    EXPECT_EQ(error.getCode(), 104);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperty("description"), "Decryption failed - authentication tag mismatch");
    EXPECT_TRUE(plain.empty());
    // The selecting reader falls back to version 0, which cannot read it either.
    EXPECT_TRUE(aesDecrypt(changed, m_key32, m_iv, plain));
  }
}

TEST_F(EncryptionVersionTest, BufferLengthsAndEmptyPlaintexts) {
  struct Case {
    int version;
    std::size_t plaintextSize;
    std::size_t bufferSize;
  };
  // The sizes lie around a block edge. In CBC 15 bytes pad to 16, but 16 bytes need a whole extra
  // block and make 32; version 1 adds one byte to that. Version 2 does not pad and adds 17 in each
  // case.
  const Case cases[] = {{0, 0, 16},  {0, 15, 16}, {0, 16, 32}, {1, 0, 17},
                        {1, 16, 33}, {2, 0, 17},  {2, 15, 32}, {2, 16, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(c.plaintextSize) +
                 " bytes");
    setMaximumEncryptionVersion(c.version);
    const Bytes plaintext(c.plaintextSize, 'p');
    Bytes buffer;
    // The 32-byte key serves all the rows, since versions 0 and 1 use only its first 16 bytes.
    ASSERT_FALSE(aesEncrypt(plaintext, m_key32, m_iv, buffer));
    EXPECT_EQ(buffer.size(), c.bufferSize);
    // Starts non-empty, so the rows with an empty plaintext also check that the old content is
    // gone.
    Bytes plain{9};
    ASSERT_FALSE(aesDecrypt(buffer, m_key32, m_iv, plain));
    EXPECT_EQ(plain, plaintext);
  }
}

TEST_F(EncryptionVersionTest, UnversionedBufferStartingLikeAVersionReadsBack) {
  // Look for IVs under which the version-0 ciphertext starts with 0x01 and with 0x02.
  const Bytes plaintext = bytesOf("not versioned");
  for (const unsigned char wanted :
       {static_cast<unsigned char>(0x01), static_cast<unsigned char>(0x02)}) {
    SCOPED_TRACE(static_cast<int>(wanted));
    Bytes iv = m_iv;
    Bytes buffer;
    // The attempt number fills the first two IV bytes, which gives 65536 different IVs before they
    // repeat. About one in 256 should yield the wanted first byte, so the limit is ample, and with
    // fixed inputs the search ends the same way in every run.
    for (int attempt = 0; attempt < 100000; ++attempt) {
      iv[0] = static_cast<unsigned char>(attempt);
      iv[1] = static_cast<unsigned char>(attempt >> 8);
      ASSERT_FALSE(aesEncrypt(plaintext, m_key32, iv, buffer));
      if (buffer[0] == wanted) break;
    }
    // Catches a search that ran out without a match; the read below would then prove nothing.
    ASSERT_EQ(buffer[0], wanted);
    Bytes plain;
    // The 13 bytes pad to a 16-byte buffer. Taken as version 1 it leaves 15 bytes, not a whole
    // block; taken as version 2 it is one byte short of the minimum. Success therefore has to come
    // from version 0.
    ASSERT_FALSE(aesDecrypt(buffer, m_key32, iv, plain));
    EXPECT_EQ(plain, plaintext);
  }
}

TEST_F(EncryptionVersionTest, ShortVersion2BuffersFallBackToVersion0) {
  // 0x02 and a correct tag: an empty plaintext.
  setMaximumEncryptionVersion(2);
  Bytes buffer;
  ASSERT_FALSE(aesEncrypt(Bytes(), m_key32, m_iv, buffer));
  ASSERT_EQ(buffer.size(), 17u);
  // One byte of old content, so that the empty result below shows a completed read.
  Bytes plain{1};
  ASSERT_FALSE(aesDecrypt(buffer, m_key32, m_iv, plain));
  EXPECT_TRUE(plain.empty());

  // 16 bytes starting with 0x02 are too short for version 2: read (and refused) as version 0.
  const Bytes shortBuffer(buffer.begin(), buffer.begin() + 16);
  EXPECT_THROW(v2::decryptVersioned(shortBuffer, m_key32, m_iv, plain),
               EncryptionVersionMismatchException);
  // Sixteen bytes are a whole CBC block, so version 0 refuses them for their padding, not for
  // their length.
  Error error = aesDecrypt(shortBuffer, m_key32, m_iv, plain);
  EXPECT_EQ(error.getCode(), 104);
}

TEST_F(EncryptionVersionTest, VersionLimitTexts) {
  struct Case {
    const char* name;
    int maximum;
    int minimum;
    int bufferVersion;  // the version the buffer is written in
    int code;
    const char* message;
  };
  // Rows with buffer version -1 test the writer under the given maximum. The others write a buffer
  // in the named version, then read it under the given minimum; their maximum column is not used.
  const Case cases[] = {
      {"maximum 3", 3, 0, -1, 22,
       "Encryption version error: Unrecognized maximum version value: 3"},
      {"maximum -1", -1, 0, -1, 22,
       "Encryption version error: Unrecognized maximum version value: -1"},
      {"minimum 1 reads version 1", 0, 1, 1, 0, ""},
      {"minimum 1 refuses version 0", 0, 1, 0, 22,
       "Encryption version error: Attempted v0 decryption when minimum encryption version is: v1"},
      {"minimum 2 refuses version 1", 0, 2, 1, 22,
       "Encryption version error: Attempted v1 decryption when minimum encryption version is: v2"},
      {"minimum 2 reads version 2", 0, 2, 2, 0, ""},
      {"minimum 3 reads version 2", 0, 3, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer;
    Error error;
    if (c.bufferVersion < 0) {
      setMaximumEncryptionVersion(c.maximum);
      // Known content, to show that a refused maximum is reported before the output is resized.
      buffer = {7, 7};
      error = aesEncrypt(bytesOf("secret"), m_key32, m_iv, buffer);
      EXPECT_EQ(buffer, (Bytes{7, 7})) << "the output is not touched";
    } else {
      setMaximumEncryptionVersion(c.bufferVersion);
      ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key32, m_iv, buffer));
      // Set after the buffer is written, so the limit is in force for the read alone.
      setMinimumEncryptionVersion(c.minimum);
      Bytes plain;
      error = aesDecrypt(buffer, m_key32, m_iv, plain);
      if (!error) {
        EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret");
      }
    }
    // Puts the defaults back before the next row, which sets only the limits it needs. The error
    // is already complete, so the checks below are unaffected.
    resetLimits();
    EXPECT_EQ(error.getCode(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(error.getName(), "generic");
      EXPECT_EQ(error.getMessage(), c.message);
    }
  }
}

TEST_F(EncryptionVersionTest, ShortKeysThrow) {
  setMaximumEncryptionVersion(2);
  Bytes buffer;
  // One byte fewer than version 2 needs; the 15-byte key below is likewise one short for the CBC
  // versions.
  EXPECT_THROW(aesEncrypt(bytesOf("secret"), byteRun(0, 31), m_iv, buffer),
               EncryptionVersionMismatchException);
  setMaximumEncryptionVersion(1);
  EXPECT_THROW(aesEncrypt(bytesOf("secret"), byteRun(0, 15), m_iv, buffer),
               EncryptionVersionMismatchException);
  setMaximumEncryptionVersion(0);
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, m_iv, buffer));
  // An unversioned buffer, one marked as version 1 and a lone version 2 byte. A 15-byte key is too
  // short for all three formats, so the exception must appear on each route, including a fall-back
  // to version 0.
  for (const Bytes& input : {buffer, Bytes{0x01, 0x00}, Bytes{0x02}}) {
    Bytes plain;
    EXPECT_THROW(aesDecrypt(input, byteRun(0, 15), m_iv, plain),
                 EncryptionVersionMismatchException);
  }
  try {
    // Caught below through the base class, which also pins the inheritance from std::logic_error.
    throw EncryptionVersionMismatchException();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Encryption version mismatch error");
  }
}

TEST_F(EncryptionVersionTest, KeysAgreeingInTheirFirst16BytesAreOneKey) {
  const Bytes key20 = byteRun(0x00, 20);
  // Version 2 is left out because it needs 32 key bytes and would throw for both keys.
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    setMaximumEncryptionVersion(version);
    Bytes fromLong;
    Bytes fromShort;
    ASSERT_FALSE(aesEncrypt(bytesOf("secret"), key20, m_iv, fromLong));
    ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, m_iv, fromShort));
    EXPECT_EQ(fromLong, fromShort);
    Bytes plain;
    // Each buffer is read with the other key, so the agreement holds for reading as well as for
    // writing.
    ASSERT_FALSE(aesDecrypt(fromLong, m_key16, m_iv, plain));
    EXPECT_EQ(plain, bytesOf("secret"));
    ASSERT_FALSE(aesDecrypt(fromShort, key20, m_iv, plain));
    EXPECT_EQ(plain, bytesOf("secret"));
  }
}

TEST_F(EncryptionVersionTest, IvsTheCipherCannotUseAreRefused) {
  struct Case {
    const char* name;
    int version;
    Bytes iv;
  };
  // The non-empty IVs are one byte short of what their version reads: 11 of 12 for GCM, 15 of 16
  // for CBC. The key is long enough for every row, so only the IV can cause the error.
  const Case cases[] = {
      {"version 2 without IV: the cipher would pick one that is never stored", 2, Bytes()},
      {"version 2, 11-byte IV", 2, byteRun(0x10, 11)},
      {"version 1, 15-byte IV", 1, byteRun(0x10, 15)},
      {"version 0, 15-byte IV", 0, byteRun(0x10, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMaximumEncryptionVersion(c.version);
    Bytes buffer;
    Error error = aesEncrypt(bytesOf("secret"), m_key32, c.iv, buffer);
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(error.getName(), "generic");
    EXPECT_EQ(error.getMessage(), "Invalid IV length");
    // After a failure versions 0 and 2 leave the output empty, while version 1 leaves its version
    // byte.
    EXPECT_LE(buffer.size(), 1u);
  }
  // Versions 0 and 1 still work without an IV (the cipher's all-zero IV).
  setMaximumEncryptionVersion(1);
  Bytes buffer;
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, buffer));
  EXPECT_EQ(toHex(buffer), "01" + toHex(opensslCbc("secret", m_key16, Bytes(16, 0))));
}

TEST_F(EncryptionVersionTest, UnversionedEntryPointsIgnoreTheLimits) {
  // With both limits at 2 the selecting functions would write version 2, for which the 16-byte key
  // is too short. Success with this key and the bare CBC bytes shows that neither limit was
  // consulted.
  setMaximumEncryptionVersion(2);
  setMinimumEncryptionVersion(2);
  Bytes buffer;
  ASSERT_FALSE(aesEncryptNoVersion(bytesOf("secret"), m_key16, m_iv, buffer));
  EXPECT_EQ(toHex(buffer), toHex(opensslCbc("secret", m_key16, m_iv)));
  Bytes plain;
  ASSERT_FALSE(aesDecryptNoVersion(buffer, m_key16, m_iv, plain));
  EXPECT_EQ(plain, bytesOf("secret"));
}

TEST_F(EncryptionVersionTest, EmptyAndWrongBuffersFailCleanly) {
  Bytes plain;
  // Zero bytes contain no padded block, and even an empty plaintext encrypts to 16 bytes, so this
  // is an error and not an empty result.
  Error error = aesDecrypt(Bytes(), m_key16, m_iv, plain);
  EXPECT_EQ(error.getCode(), 104);

  Bytes buffer;
  ASSERT_FALSE(aesEncrypt(bytesOf("secret"), m_key16, m_iv, buffer));
  Bytes otherKey = m_key16;
  // Changes one key byte. The buffer is still a whole block, so the refusal comes from the padding
  // check; key, IV and text are fixed, which makes the outcome the same in each run.
  otherKey[0] ^= 0xff;
  error = aesDecrypt(buffer, otherKey, m_iv, plain);
  EXPECT_EQ(error.getCode(), 104);
  EXPECT_FALSE(error.getProperty("description").empty());
}

}  // namespace
}  // namespace brenlo::core::system::crypto

// GcmDecryptTool: the tests' independent reader of AES-256-GCM (the openssl command line has
// no GCM mode). It shares no code with the library: it takes the key, the IV (12 bytes), the
// additional authenticated data and the ciphertext followed by its 16-byte tag, all as
// hexadecimal arguments, and prints the plaintext in hexadecimal. Exit status 1: the tag does
// not match; 2: bad arguments or an OpenSSL failure.
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool fromHex(const std::string& hex, std::vector<unsigned char>* bytes) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned int value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned char> key, iv, aad, data;
  if (argc != 5 || !fromHex(argv[1], &key) || !fromHex(argv[2], &iv) || !fromHex(argv[3], &aad) ||
      !fromHex(argv[4], &data) || key.size() != 32 || iv.size() != 12 || data.size() < 16) {
    std::fprintf(stderr, "usage: GcmDecryptTool KEY IV AAD CIPHERTEXT+TAG (hexadecimal)\n");
    return 2;
  }
  const std::size_t length = data.size() - 16;
  std::vector<unsigned char> tag(data.begin() + static_cast<std::ptrdiff_t>(length), data.end());
  std::vector<unsigned char> plain(length + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  int ignored = 0;
  if (context == nullptr ||
      EVP_DecryptInit_ex2(context, EVP_aes_256_gcm(), key.data(), iv.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(context, nullptr, &ignored, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(context, plain.data(), &written, data.data(), static_cast<int>(length)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) {
    EVP_CIPHER_CTX_free(context);
    return 2;
  }
  int finalWritten = 0;
  const bool authentic = EVP_DecryptFinal_ex(context, plain.data() + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!authentic) return 1;
  for (int i = 0; i < written + finalWritten; ++i)
    std::printf("%02x", plain[static_cast<std::size_t>(i)]);
  std::printf("\n");
  return 0;
}

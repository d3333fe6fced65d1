/*
 * Computes digests, hexadecimal text, random bytes and base64 on top of OpenSSL. The digest
 * functions all end in one helper, which differs only by the algorithm passed in. Lengths that
 * OpenSSL takes as int are handled by working through large buffers in slices. Base64 always
 * passes through the standard alphabet: encoding swaps in the URL-safe characters afterwards, and
 * decoding swaps them back first. Digest and random failures abort the process, while malformed
 * base64 is reported as nullopt.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::crypto {
namespace {

Bytes digest(const EVP_MD* md, const uint8_t* data, size_t size) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  // An empty input may come with a null pointer; OpenSSL wants a valid one.
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(size ? data : &kEmpty, size, out.data(), &length, md, nullptr) != 1) {
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
  out.resize(length);
  return out;
}

// Reinterprets the characters without copying, so the pointer is good only as long as the text
// behind the view.
const uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// getrandom may deliver fewer bytes than asked, so the loop moves on by what arrived. A call
// interrupted by a signal is repeated; any other error gives false, possibly with part of the
// buffer filled.
bool fillFromKernel(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Position of `c` in the standard alphabet, or -1.
int standardIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Bytes md5(const uint8_t* data, size_t size) { return digest(EVP_md5(), data, size); }
Bytes sha1(const uint8_t* data, size_t size) { return digest(EVP_sha1(), data, size); }
Bytes sha256(const uint8_t* data, size_t size) { return digest(EVP_sha256(), data, size); }
Bytes sha384(const uint8_t* data, size_t size) { return digest(EVP_sha384(), data, size); }
Bytes md5(std::string_view text) { return md5(bytesOf(text), text.size()); }
Bytes sha1(std::string_view text) { return sha1(bytesOf(text), text.size()); }
Bytes sha256(std::string_view text) { return sha256(bytesOf(text), text.size()); }
Bytes sha384(std::string_view text) { return sha384(bytesOf(text), text.size()); }

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xa0 gives "a0", and 0x0f keeps its leading zero as
    // "0f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

void secureRandomBytes(uint8_t* out, size_t size) {
  if (size == 0) return;
  // RAND_bytes takes an int length, so large requests go in slices.
  size_t done = 0;
  while (done < size) {
    size_t slice = std::min<size_t>(size - done, 1 << 20);
    // The kernel is asked only when RAND_bytes fails, and then refills the whole slice from its
    // start. A 3 MiB request takes three rounds of 1 MiB.
    if (RAND_bytes(out + done, static_cast<int>(slice)) != 1 &&
        !fillFromKernel(out + done, slice)) {
      std::fputs("crypto: no secure random source\n", stderr);
      std::abort();
    }
    done += slice;
  }
}

Bytes secureRandomBytes(size_t size) {
  Bytes out(size);
  secureRandomBytes(out.data(), size);
  return out;
}

std::string base64Encode(const uint8_t* data, size_t size, Base64Alphabet alphabet, bool padding) {
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  // EVP_EncodeBlock takes an int length, so large inputs go in slices of whole triples.
  constexpr size_t kSlice = 3 << 20;
  std::string quads;
  size_t done = 0;
  do {
    // Whole triples encode without padding, so "=" can appear only at the end of the last slice
    // and the pieces join into one valid text.
    size_t slice = std::min(size - done, kSlice);
    // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the returned
    // length leaves it out. Four input bytes need 4 * (6 / 3) + 1 = 9.
    quads.assign(4 * ((slice + 2) / 3) + 1, '\0');
    static const uint8_t kEmpty = 0;
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(quads.data()),
                                  slice ? data + done : &kEmpty, static_cast<int>(slice));
    out.append(quads, 0, static_cast<size_t>(written));
    done += slice;
  } while (done < size);
  if (!padding) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (alphabet == Base64Alphabet::UrlSafe) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet) {
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  size_t pad = text.size() - body;
  // One leftover character cannot hold a byte; padding, when present, completes a quad.
  if (body % 4 == 1 || pad > 2) return std::nullopt;
  if (pad > 0 && (body + pad) % 4 != 0) return std::nullopt;

  // Checked here because OpenSSL's decoder skips surrounding whitespace and knows only the
  // standard alphabet.
  std::string standard(text.substr(0, body));
  // URL-safe text must be refused for "+" and "/" before the swap, since afterwards they could not
  // be told from a translated "-" or "_". The index check then also catches an "=" left in the
  // middle, whitespace and NUL.
  for (char& c : standard) {
    if (alphabet == Base64Alphabet::UrlSafe) {
      if (c == '+' || c == '/') return std::nullopt;
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    if (standardIndex(c) < 0) return std::nullopt;
  }
  // The outer remainder turns 4 into 0 for whole quads: a body of 6 characters lacks 2, one of 7
  // lacks 1, one of 8 none.
  size_t missing = (4 - body % 4) % 4;
  standard.append(missing, '=');
  if (standard.empty()) return Bytes{};

  Bytes out(standard.size() / 4 * 3);
  constexpr size_t kSlice = 4 << 20;
  size_t written = 0;
  // The slice size is a multiple of four, so no quad is split between two calls.
  for (size_t at = 0; at < standard.size(); at += kSlice) {
    size_t slice = std::min(standard.size() - at, kSlice);
    int n = EVP_DecodeBlock(out.data() + written,
                            reinterpret_cast<const unsigned char*>(standard.data() + at),
                            static_cast<int>(slice));
    if (n < 0) return std::nullopt;
    written += static_cast<size_t>(n);
  }
  // EVP_DecodeBlock counts the bytes the padding stands for; drop them.
  out.resize(written - missing);
  return out;
}

}  // namespace platform::crypto

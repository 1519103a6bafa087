/*
 * Builds what a WebSocket server needs to answer a client: it looks up a header in the request
 * head, turns the client's key into the accept value of the 101 answer, and puts unmasked headers
 * before payloads. The functions keep no state between calls.
 */
#include "support/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <strings.h>

namespace cvtest {

namespace {

std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string requestHeader(std::string_view head, std::string_view name) {
  size_t end = head.find("\r\n\r\n");
  if (end != std::string_view::npos) head = head.substr(0, end);
  size_t pos = head.find("\r\n");  // past the request line
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // The last header has no line end once the head is cut at the blank line, so npos ends the
    // loop after it.
    pos = eol;
    size_t colon = line.find(':');
    // The first colon must sit right after the name, so a longer header with the same start does
    // not match.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return std::string(trimBlanks(line.substr(colon + 1)));
    }
  }
  return {};
}

std::string acceptKey(const std::string& clientKey) {
  std::string in = clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 characters and a terminating NUL, which n does not count.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string switchingProtocols(const std::string& clientKey) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(clientKey) + "\r\n\r\n";
}

std::string frameHeader(uint8_t first, uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>(first));
  // The shortest length form that fits is used: 125 is one byte, 300 is 126 0x01 0x2C, and 65536
  // is 127 followed by eight bytes, high byte first.
  if (length < 126) {
    h.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  return h;
}

std::string serverFrame(uint8_t first, std::string_view payload) {
  return frameHeader(first, payload.size()) + std::string(payload);
}

}  // namespace cvtest

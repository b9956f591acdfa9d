// Helpers shared by the C++ tests: byte strings written as hex, and frames
// built by hand.
#ifndef KELPO_TESTING_BYTES_H_
#define KELPO_TESTING_BYTES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/crc16.h"

namespace kelpo_schema::testing {

// "0A 08 01" -> the bytes 0x0A 0x08 0x01; spaces are ignored.
inline std::string Hex(const std::string& text) {
  std::string out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> HexVec(const std::string& text) {
  const std::string s = Hex(text);
  return {s.begin(), s.end()};
}

inline std::string AsString(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", static_cast<uint8_t>(c));
    out += buf;
  }
  return out;
}

// A frame around arbitrary header bytes, with a correct length byte and CRC.
inline std::string FrameAround(const std::string& header, const std::string& payload = "") {
  std::string frame(1, static_cast<char>(header.size()));
  frame += header + payload;
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

}  // namespace kelpo_schema::testing

#endif  // KELPO_TESTING_BYTES_H_

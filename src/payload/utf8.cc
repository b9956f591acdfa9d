/*
 * Checks for strict UTF-8 in one pass, taking from each lead byte the sequence's length and the
 * range of its second byte.
 */
#include "payload/utf8.h"

namespace kelpo_schema::payload {

bool IsUtf8(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint8_t low = 0x80;  // the range of the byte after the lead (Unicode's table 3-7)
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      // E0 80 80 would be an overlong form and ED A0 80 a surrogate; the narrowed ranges refuse
      // both.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // `i < size` holds here, so the subtraction cannot wrap.
    if (size - i - 1 < more) return false;
    if (data[i + 1] < low || data[i + 1] > high) return false;
    for (size_t k = 2; k <= more; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

}  // namespace kelpo_schema::payload

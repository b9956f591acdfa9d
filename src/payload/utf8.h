// Whether bytes are well-formed UTF-8 as Python and upb take it: no overlong
// forms, no surrogates, nothing past U+10FFFF.
#ifndef KELPO_PAYLOAD_UTF8_H_
#define KELPO_PAYLOAD_UTF8_H_

#include <cstddef>
#include <cstdint>

namespace kelpo_schema::payload {

bool IsUtf8(const uint8_t* data, size_t size);

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_UTF8_H_

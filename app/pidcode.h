// The scrambled local database password kept in the user's registry value "PID":
// hexadecimal text of bytes XORed with a 16-bit keystream. The keystream's seed,
// multiplier and addend are values of the build (ztreplication.conf).
#pragma once

#include <QString>
#include <cstdint>

namespace zt {

// Upper-cased text read as hex pairs (an odd last character is ignored); any pair
// that is not two hex digits gives the empty text. Each byte b gives
// b XOR high byte of the key, then key := ((key + b) * multiplier + addend) mod 65536.
// The bytes become text through the ANSI code page.
QString decodePid(const QString &text, uint16_t seed, uint16_t multiplier, uint16_t addend);

}  // namespace zt

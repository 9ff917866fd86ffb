// Number and boolean parsing with the rules and error texts the in-house
// libraries use for settings, e.g.
//   strconv.ParseUint: parsing "12MB": invalid syntax
//   strconv.Atoi: parsing "99999999999999999999": value out of range
#ifndef BASE_STRINGS_STRCONV_H_
#define BASE_STRINGS_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "base/task/error.h"

namespace base {

// Unsigned 64-bit in the given base (2 to 36). Base 0 reads the prefixes
// 0x, 0o, 0b (either case) and a bare leading 0 (octal), and allows "_"
// between digits.
Result<uint64_t> ParseUint(std::string_view s, int base);

// Signed 64-bit with an optional sign; base as for ParseUint.
Result<int64_t> ParseInt(std::string_view s, int base);

// Decimal int with an optional sign; errors name "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

}  // namespace base

#endif  // BASE_STRINGS_STRCONV_H_

// Hand-made PNG bytes for the tests that feed the splitter, the run or the
// built encoder: headers alone, or whole images of any declared size.
#ifndef ENCODER_TESTING_PNG_FIXTURES_H_
#define ENCODER_TESTING_PNG_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Not encoder::testing: inside it, a plain `testing::` would no longer name
// GoogleTest.
namespace encoder::fixtures {

// The first 24 bytes of a PNG: the signature, then a chunk of type `chunk`
// with IHDR's length, 13, starting with `width` and `height`. Enough for a
// header check; the rest of the chunk and its CRC are left out.
std::string PNGHeader(uint32_t width, uint32_t height,
                      std::string_view chunk = "IHDR");

// Appends `v` in network byte order.
void PutBE32(std::string& out, uint32_t v);

// Appends a chunk: length, type, data and CRC.
void AppendChunk(std::string& png, std::string_view type,
                 std::string_view data);

// A PNG of 8-bit RGB with the given header; `idat` empty leaves IDAT out.
std::string MakePNG(uint32_t width, uint32_t height,
                    std::string_view idat = {});

// `n` bytes of xorshift noise from `seed`.
std::string RandomBytes(size_t n, uint64_t seed);

// A 6000x6100 PNG of random pixels in stored deflate blocks, about 110 MB,
// made once: as base64 in a DevTools message it cannot be squeezed below
// the WebSocket frame limit.
const std::string& OversizedPNG();

}  // namespace encoder::fixtures

#endif  // ENCODER_TESTING_PNG_FIXTURES_H_

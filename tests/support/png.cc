/*
 * Decodes a PNG by walking its chunks, joining the compressed data, inflating it in one go and
 * then undoing the filter of each row. Rows must be handled from top to bottom, because a filter
 * may refer to the finished row above. The pixels come out as one RGBA word each, which makes
 * comparing them to the corner a plain integer test.
 */
#include "support/png.h"

#include <zlib.h>

#include <cstdlib>

namespace chorusdeck::testing {
namespace {

// The cast keeps bytes from 0x80 up from being sign-extended over the higher ones. The bytes 0, 0,
// 1, 2 give 258. The caller makes sure that four bytes are there.
std::uint32_t bigEndian(std::string_view bytes, size_t at) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b, as the format demands.
// For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

Result<Image> DecodePng(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!png.starts_with(kSignature)) return Fail("DecodePng: no PNG signature");
  Image image;
  size_t channels = 0;
  std::string compressed;
  // A chunk is 12 bytes plus its data: length, type and a checksum, which is skipped unchecked.
  for (size_t at = kSignature.size(); at + 12 <= png.size();) {
    const std::uint32_t length = bigEndian(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return Fail("DecodePng: cut short");
    const std::string_view data = png.substr(at + 8, length);
    if (type == "IHDR") {
      if (length != 13) return Fail("DecodePng: bad header");
      image.width = bigEndian(data, 0);
      image.height = bigEndian(data, 4);
      const int depth = static_cast<unsigned char>(data[8]);
      const int colour = static_cast<unsigned char>(data[9]);
      if (depth != 8 || (colour != 2 && colour != 6) || data[12] != 0) {
        return Fail("DecodePng: only 8-bit RGB or RGBA, not interlaced");
      }
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The chunks are pieces of a single zlib stream, so they are inflated only once joined.
      compressed.append(data);
    }
    at += 12 + length;
  }
  // No channels means that no header was seen. The size limit also bounds the buffer allocated
  // below.
  if (channels == 0 || image.width == 0 || image.height == 0 ||
      image.width > 8192 || image.height > 8192) {
    return Fail("DecodePng: no usable header");
  }
  const size_t stride = image.width * channels;
  // Each row has a filter byte in front: two RGB pixels take 7 bytes, not 6.
  std::string raw((stride + 1) * image.height, '\0');
  uLongf rawSize = raw.size();
  if (::uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                   reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
      rawSize != raw.size()) {
    return Fail("DecodePng: the image data does not inflate");
  }
  // The first row is filtered as if a row of zeros stood above it.
  std::vector<unsigned char> previous(stride, 0), row(stride);
  image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
  for (size_t y = 0; y < image.height; ++y) {
    const char* line = raw.data() + y * (stride + 1);
    const int filter = static_cast<unsigned char>(line[0]);
    for (size_t i = 0; i < stride; ++i) {
      const int x = static_cast<unsigned char>(line[1 + i]);
      const int a = i >= channels ? row[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= channels ? previous[i - channels] : 0;
      int value = x;
      switch (filter) {
        case 0:
          break;
        case 1:
          value = x + a;
          break;
        case 2:
          value = x + b;
          break;
        case 3:
          // The sum is an int and does not wrap: 200 and 100 average to 150.
          value = x + (a + b) / 2;
          break;
        case 4:
          value = x + paeth(a, b, c);
          break;
        default:
          return Fail("DecodePng: unknown row filter");
      }
      // Filters work modulo 256: 250 + 10 is stored as 4.
      row[i] = static_cast<unsigned char>(value & 0xff);
    }
    for (size_t px = 0; px < image.width; ++px) {
      const unsigned char* p = row.data() + px * channels;
      const std::uint32_t alpha = channels == 4 ? p[3] : 0xff;
      image.pixels.push_back((std::uint32_t{p[0]} << 24) |
                             (std::uint32_t{p[1]} << 16) |
                             (std::uint32_t{p[2]} << 8) | alpha);
    }
    // The finished row becomes the one above; the old one is overwritten next.
    previous.swap(row);
  }
  return image;
}

double ShareUnlikeTheCorner(const Image& image) {
  if (image.pixels.empty()) return 0;
  size_t unlike = 0;
  for (const std::uint32_t pixel : image.pixels) {
    if (pixel != image.pixels.front()) ++unlike;
  }
  return static_cast<double>(unlike) / static_cast<double>(image.pixels.size());
}

}  // namespace chorusdeck::testing

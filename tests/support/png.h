// Test support: reads the pixels of a PNG (8-bit RGB or RGBA, not
// interlaced: what a browser's screenshot is), to tell a picture from a
// blank one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck::testing {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // RGBA, one word each, row by row
};

// Fails with the reason on anything else than the PNGs above.
[[nodiscard]] Result<Image> DecodePng(std::string_view png);

// The share of pixels, 0 to 1, that differ from the top-left one.
double ShareUnlikeTheCorner(const Image& image);

}  // namespace chorusdeck::testing

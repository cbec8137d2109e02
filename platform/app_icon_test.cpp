// The icon's bitmaps as RGBA: alpha kept when the colour bitmap has one,
// taken from the mask when it has none.
#include "platform/app_icon.h"

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

TEST(AppIcon, PixelsBecomeRgbaWithTheirOwnAlphaOrTheMasks) {
  // Two pixels, blue-green-red-alpha.
  const std::vector<std::uint8_t> with_alpha = {1, 2, 3, 128, 4, 5, 6, 0};
  EXPECT_EQ(icon_rgba(with_alpha, {}, 2, 1), (std::vector<std::uint8_t>{3, 2, 1, 128, 6, 5, 4, 0}));

  const std::vector<std::uint8_t> no_alpha = {1, 2, 3, 0, 4, 5, 6, 0};
  const std::vector<std::uint8_t> mask = {0, 1};  // the first shows, the second is transparent
  EXPECT_EQ(icon_rgba(no_alpha, mask, 2, 1), (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  // Sizes that do not fit give nothing rather than a short image.
  const std::vector<std::uint8_t> short_mask = {0};
  EXPECT_TRUE(icon_rgba(no_alpha, short_mask, 2, 1).empty());
  EXPECT_TRUE(icon_rgba(with_alpha, {}, 2, 2).empty());
}

}  // namespace
}  // namespace velkrin::platform

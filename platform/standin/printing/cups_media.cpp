#include "platform/standin/printing/cups_media.h"

#include <memory>

namespace velkrin::platform {

std::optional<CupsMedia> cups_media_of(cups_dest_t& dest) {
  std::unique_ptr<cups_dinfo_t, decltype(&cupsFreeDestInfo)> info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, &dest),
                                                                 &cupsFreeDestInfo);
  if (!info) return std::nullopt;
  CupsMedia media;
  const int count = cupsGetDestMediaCount(CUPS_HTTP_DEFAULT, &dest, info.get(), CUPS_MEDIA_FLAGS_DEFAULT);
  // A driver that claims more papers than anyone lists is listed without.
  if (count < 1 || count > 512) return media;
  for (int i = 0; i < count; ++i) {
    cups_size_t size{};
    if (!cupsGetDestMediaByIndex(CUPS_HTTP_DEFAULT, &dest, info.get(), i, CUPS_MEDIA_FLAGS_DEFAULT, &size)) continue;
    const pwg_media_t* pwg = pwgMediaForPWG(size.media);
    std::string name = pwg && pwg->ppd ? pwg->ppd : size.media;
    media.names.push_back(std::move(name));
    media.sizes.push_back(size);
  }
  cups_size_t def{};
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, &dest, info.get(), CUPS_MEDIA_FLAGS_DEFAULT, &def)) {
    for (std::size_t i = 0; i < media.sizes.size(); ++i) {
      if (std::string_view(media.sizes[i].media) == def.media) {
        media.current = i;
        break;
      }
    }
  }
  return media;
}

}  // namespace velkrin::platform

#include "platform/standin/printing/cups_media.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace velkrin::platform {

namespace {

// The default may name the paper with other margins than the listed one.
bool same_paper(const cups_size_t& a, const cups_size_t& b) {
  return std::abs(a.width - b.width) < 100 && std::abs(a.length - b.length) < 100;
}

}  // namespace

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
    // A PWG name is class_name_size, and CUPS may add a margin word
    // ("_borderless"); the known sizes have a short name ("A4", "Letter").
    std::string pwg_name = size.media;
    std::size_t cut = 0;
    for (int part = 0; part < 3 && cut != std::string::npos; ++part) cut = pwg_name.find('_', cut ? cut + 1 : 0);
    if (cut != std::string::npos) pwg_name.resize(cut);
    const pwg_media_t* pwg = pwgMediaForPWG(pwg_name.c_str());
    std::string name = pwg && pwg->ppd && pwg_name.rfind("custom_", 0) != 0 ? pwg->ppd : pwg_name;
    // The same paper with and without margins is one paper here.
    if (std::find(media.names.begin(), media.names.end(), name) != media.names.end()) continue;
    media.names.push_back(std::move(name));
    media.sizes.push_back(size);
  }
  cups_size_t def{};
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, &dest, info.get(), CUPS_MEDIA_FLAGS_DEFAULT, &def)) {
    for (std::size_t i = 0; i < media.sizes.size(); ++i) {
      if (same_paper(media.sizes[i], def)) {
        media.current = i;
        break;
      }
    }
  }
  return media;
}

}  // namespace velkrin::platform

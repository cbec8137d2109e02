// PDF pages through poppler's C++ interface, one page rendered at a time on
// white paper; its messages go nowhere (the caller reports failures).
#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>

#include "platform/printing.h"

namespace velkrin::platform {

namespace {

void quiet(const std::string&, void*) {}

class PopplerPdf final : public PdfDocument {
 public:
  explicit PopplerPdf(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
  std::uint32_t page_count() const override {
    const int n = doc_->pages();
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }
  std::expected<PrintBitmap, std::string> render_page(std::uint32_t index, std::uint32_t width) override {
    if (index >= page_count() || width == 0) return std::unexpected(std::string("no such page"));
    std::unique_ptr<poppler::page> page(doc_->create_page(static_cast<int>(index)));
    if (!page) return std::unexpected(std::string("the page cannot be read"));
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double pw = box.width(), ph = box.height();
    const auto o = page->orientation();
    if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(pw, ph);
    if (!(pw > 0) || !(ph > 0)) return std::unexpected(std::string("the page has no size"));
    const double dpi = width * 72.0 / pw;
    const double height = std::ceil(ph * dpi / 72.0);
    // Refuse before poppler allocates: a very tall page at print width
    // would take gigabytes.
    if (!(height >= 1) || static_cast<double>(width) * height > static_cast<double>(kPrintBitmapMaxPixels)) {
      return std::unexpected(std::string("the page is too large to draw"));
    }
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_paper_color(0xffffffff);
    poppler::image img = renderer.render_page(page.get(), dpi, dpi);
    if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) {
      return std::unexpected(std::string("the page cannot be drawn"));
    }
    PrintBitmap out;
    out.width = static_cast<std::uint32_t>(img.width());
    out.height = static_cast<std::uint32_t>(img.height());
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const char* src = img.const_data();
    for (std::uint32_t y = 0; y < out.height; ++y) {
      // ARGB32 in native order is blue, green, red, alpha on this machine;
      // the paper is opaque white, so alpha is always full.
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4,
                  src + static_cast<std::size_t>(y) * img.bytes_per_row(), static_cast<std::size_t>(out.width) * 4);
    }
    return out;
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::expected<std::unique_ptr<PdfDocument>, std::string> PdfDocument::open(const std::filesystem::path& file) {
  poppler::set_debug_error_function(&quiet, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file.string()));
  if (!doc) return std::unexpected(std::string("not a PDF document, or a damaged one"));
  if (doc->is_locked()) return std::unexpected(std::string("the document is protected by a password"));
  return std::make_unique<PopplerPdf>(std::move(doc));
}

}  // namespace velkrin::platform

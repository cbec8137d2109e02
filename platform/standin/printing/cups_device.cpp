// The page device on Linux: pages are drawn on a cairo PDF surface written
// to a private temporary file at 150 device pixels per inch; the CUPS job is
// created when the device opens (so a queue that refuses jobs refuses at
// once) and the PDF is sent as its one document when the device finishes,
// with copies, sides, media, orientation and colour as job options.
#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/printing.h"
#include "platform/standin/printing/cups_media.h"

namespace velkrin::platform {

namespace {

constexpr int kDpi = 150;
// 72 / 150 is 0.48 points a pixel, so a page 595 points wide is about 1239.6 pixels wide.
constexpr double kPointsPerPixel = 72.0 / kDpi;

// Casting NaN or an out-of-range double to int is undefined, so NaN becomes 0 and large values
// stop at the int limits. The rest is cut toward zero.
int to_int(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// cairo keeps a reported write error in the surface's status, where finish finds it.
cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
  auto* f = static_cast<std::FILE*>(closure);
  return std::fwrite(data, 1, length, f) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Owns the open job, the temporary file and the cairo objects. Pages are drawn between start_page
// and end_page, then finish sends them; a device dropped without a successful finish cancels its
// job through abort.
class CupsDevice final : public PrintDevice {
 public:
  CupsDevice(std::string printer, int job_id, std::FILE* file, double width_pt, double height_pt)
      : printer_(std::move(printer)), job_id_(job_id), file_(file), width_pt_(width_pt), height_pt_(height_pt) {
    surface_ = cairo_pdf_surface_create_for_stream(&write_to_file, file_, width_pt, height_pt);
    cr_ = cairo_create(surface_);
  }
  ~CupsDevice() override { abort(); }

  double printable_width() const override { return width_pt_ / kPointsPerPixel; }
  double printable_height() const override { return height_pt_ / kPointsPerPixel; }
  int dpi_y() const override { return kDpi; }

  // The saved state is undone by end_page, so the two calls have to come in pairs. The scale lets
  // callers draw in device pixels while the surface counts points.
  std::expected<void, DeviceError> start_page() override {
    if (!cr_ || cairo_status(cr_) != CAIRO_STATUS_SUCCESS) return std::unexpected(DeviceError{DeviceFault::stopped, {}});
    cairo_save(cr_);
    cairo_scale(cr_, kPointsPerPixel, kPointsPerPixel);
    return {};
  }
  std::expected<void, DeviceError> end_page() override {
    if (!cr_) return std::unexpected(DeviceError{DeviceFault::stopped, {}});
    cairo_restore(cr_);
    cairo_show_page(cr_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) return std::unexpected(DeviceError{DeviceFault::stopped, {}});
    return {};
  }

  // The picture keeps its proportions and is centred. On a 595 by 842 point page, 800 by 600
  // pixels scale by about 1.549 to 1239 by 929, placed at x 0, y 412. Empty or too short bitmaps
  // draw nothing.
  void draw_bitmap_fitted(const PrintBitmap& bitmap) override {
    const double pw = printable_width(), ph = printable_height();
    const std::uint32_t w = bitmap.width, h = bitmap.height;
    if (w == 0 || h == 0 || pw <= 0 || ph <= 0) return;
    if (bitmap.pixels.size() < static_cast<std::size_t>(w) * h * 4) return;
    if (cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(w)) != static_cast<int>(w * 4)) return;
    const double scale = std::min(pw / w, ph / h);
    const int dw = to_int(w * scale), dh = to_int(h * scale);
    const int x = to_int((pw - w * scale) * 0.5), y = to_int((ph - h * scale) * 0.5);
    // cairo's RGB24 is 32-bit xRGB in native order: blue, green, red, unused
    // on this machine, the print bitmap's order.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(bitmap.pixels.data()), CAIRO_FORMAT_RGB24, static_cast<int>(w),
        static_cast<int>(h), static_cast<int>(w * 4));
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
      cairo_save(cr_);
      cairo_rectangle(cr_, x, y, dw, dh);
      cairo_clip(cr_);
      cairo_translate(cr_, x, y);
      // The scale is taken again from the whole-pixel size, so that the picture fills the clipped
      // rectangle exactly.
      cairo_scale(cr_, static_cast<double>(dw) / w, static_cast<double>(dh) / h);
      cairo_set_source_surface(cr_, image, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
      cairo_paint(cr_);
      cairo_restore(cr_);
      // The PDF surface keeps a reference until the page is written; the
      // caller's pixels must not be read after this call.
      cairo_surface_flush(surface_);
    }
    // Destroying only drops a reference; finishing first cuts the surface off from the caller's
    // pixels even if something still holds it.
    cairo_surface_finish(image);
    cairo_surface_destroy(image);
  }

  // Font and colour belong to the state that end_page restores, so a selection made within a page
  // has to be made again on the next one.
  void select_font(int height) override {
    cairo_select_font_face(cr_, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, std::max(1, height));
    cairo_set_source_rgb(cr_, 0, 0, 0);
  }
  // The font asked for is monospace, so the advance of one letter stands for the average.
  int average_char_width() const override {
    cairo_text_extents_t ext{};
    cairo_text_extents(cr_, "M", &ext);
    return to_int(std::round(ext.x_advance));
  }
  void draw_text(int x, int y, std::string_view utf8) override {
    if (utf8.empty()) return;
    cairo_font_extents_t fe{};
    cairo_font_extents(cr_, &fe);
    // The caller's y is the top of the line, while cairo places text by its baseline, hence the
    // added ascent.
    cairo_move_to(cr_, x, y + fe.ascent);
    // A string_view need not end in a zero byte, which cairo_show_text requires.
    const std::string line(utf8);
    cairo_show_text(cr_, line.c_str());
  }

  std::expected<void, DeviceError> finish() override {
    if (!surface_) return std::unexpected(DeviceError{DeviceFault::unfinished, {}});
    cairo_destroy(cr_);
    cr_ = nullptr;
    // Finishing writes the rest of the PDF through write_to_file, so the status is complete only
    // after it.
    cairo_surface_finish(surface_);
    const bool drawn = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (!drawn || std::fflush(file_) != 0) return fail_unfinished();
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer_.c_str(), job_id_, "document", CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE) {
      return fail_unfinished();
    }
    // The same stream was written until now; C requires a reposition before it is read, and
    // sending starts at the first byte.
    std::rewind(file_);
    char buf[65536];
    bool sent = true;
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) {
      if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buf, n) != HTTP_STATUS_CONTINUE) {
        sent = false;
        break;
      }
    }
    // Called even after a broken transfer, to end the request that cupsStartDocument opened.
    const ipp_status_t status = cupsFinishDocument(CUPS_HTTP_DEFAULT, printer_.c_str());
    std::fclose(file_);
    file_ = nullptr;
    // IPP's success codes end at this value, and some of them report ignored or substituted
    // options, so those still count as printed.
    if (!sent || status > IPP_STATUS_OK_EVENTS_COMPLETE) return fail_unfinished();
    // The queue has the whole document now; clearing the id keeps the destructor from cancelling
    // the job.
    job_id_ = 0;
    return {};
  }

  // May run repeatedly, as each handle is cleared once released. The surface goes before the file
  // because destroying an unfinished PDF surface still writes to it.
  void abort() override {
    if (cr_) cairo_destroy(cr_);
    cr_ = nullptr;
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (job_id_ > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printer_.c_str(), job_id_, 0);
    job_id_ = 0;
  }

 private:
  std::unexpected<DeviceError> fail_unfinished() {
    // The message is copied before abort, whose cancel request can replace CUPS's last error.
    DeviceError e{DeviceFault::unfinished, cupsLastErrorString() ? cupsLastErrorString() : ""};
    abort();
    return std::unexpected(std::move(e));
  }

  std::string printer_;
  int job_id_ = 0;
  std::FILE* file_ = nullptr;
  double width_pt_ = 0, height_pt_ = 0;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

struct Options {
  int n = 0;
  cups_option_t* list = nullptr;
  ~Options() { cupsFreeOptions(n, list); }
  // cupsAddOption may move the array, so both the pointer and the count are taken anew with each
  // call.
  void add(const char* name, const std::string& value) { n = cupsAddOption(name, value.c_str(), n, &list); }
};

}  // namespace

// Works out the page size, creates the job, then makes the file and device. A queue that is not
// found gives open, one that takes no job gives refused with CUPS's message.
std::expected<std::unique_ptr<PrintDevice>, DeviceError> PrintDevice::open(const std::string& printer,
                                                                          const std::string& /*port*/,
                                                                          const DeviceSetup& setup,
                                                                          const std::string& document_name) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (!dest) return std::unexpected(DeviceError{DeviceFault::open, {}});
  // The page: the asked paper, else the queue's default, else A4.
  double width_pt = 595.0, height_pt = 842.0;
  std::string media_name;
  if (auto media = cups_media_of(*dest)) {
    std::optional<std::size_t> pick = media->current;
    // Paper numbers start at 1; one outside the list leaves the queue's current size in place.
    if (setup.paper && *setup.paper >= 1 && *setup.paper <= media->sizes.size()) pick = *setup.paper - 1u;
    if (pick) {
      const cups_size_t& s = media->sizes[*pick];
      if (s.width > 0 && s.length > 0) {
        // CUPS gives sizes in hundredths of a millimetre, 2540 to the inch: a width of 21000
        // becomes about 595.3 points.
        width_pt = s.width * 72.0 / 2540.0;
        height_pt = s.length * 72.0 / 2540.0;
      }
      if (setup.paper) media_name = s.media;
    }
  }
  cupsFreeDests(1, dest);
  if (setup.landscape) std::swap(width_pt, height_pt);

  Options opts;
  opts.add("copies", std::to_string(std::max<int>(1, setup.copies)));
  opts.add("multiple-document-handling", "separate-documents-collated-copies");
  opts.add("print-color-mode", setup.color ? "color" : "monochrome");
  opts.add("sides", setup.duplex == 1   ? "two-sided-long-edge"
                    : setup.duplex == 2 ? "two-sided-short-edge"
                                        : "one-sided");
  // In IPP, 3 is portrait and 4 is landscape.
  opts.add("orientation-requested", setup.landscape ? "4" : "3");
  if (!media_name.empty()) opts.add("media", media_name);

  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), document_name.c_str(), opts.n, opts.list);
  if (job <= 0) {
    return std::unexpected(DeviceError{DeviceFault::refused, cupsLastErrorString() ? cupsLastErrorString() : ""});
  }
  std::FILE* file = std::tmpfile();
  if (!file) {
    // The job already exists here and no device owns it yet, so it has to be cancelled by hand.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
    return std::unexpected(DeviceError{DeviceFault::open, {}});
  }
  return std::make_unique<CupsDevice>(printer, job, file, width_pt, height_pt);
}

}  // namespace velkrin::platform

/*
 * Prints a file on a named printer and returns either success or an error word with text for the
 * user. print_file looks the printer up afresh, refuses one in trouble, bundles what the job needs
 * into a Job and picks a route by kind. Pictures, text and PDFs open a device, draw between
 * start_page and end_page, report progress and close with finish; when a page fails, the device is
 * aborted before the error is returned. Other documents go to the shell and report no progress.
 */
#include "host/print/backend/spooler_backend.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "companion/catalog/catalog.h"
#include "core/text/utf8.h"
#include "host/print/backend/printer_entries.h"
#include "platform/path_text.h"
#include "platform/printing.h"
#include "platform/thread_name.h"

namespace velkrin::host::print {

namespace {

using platform::DeviceError;
using platform::DeviceFault;
using platform::PrintDevice;

// Small on purpose: the probe bitmap only shows whether a page renders and which of its sides is
// longer.
constexpr std::uint32_t kProbeWidth = 300;

std::unexpected<PrintError> fail(std::string code, std::string detail) {
  return std::unexpected(PrintError{std::move(code), std::move(detail)});
}

// Every device fault carries the same code, so callers can tell them apart only by the text. The
// refused case alone includes the device's own error text.
PrintError device_error(const DeviceError& e) {
  switch (e.fault) {
    case DeviceFault::open: return {"printer_error", companion::t("print.err.open")};
    case DeviceFault::refused:
      return {"printer_error", companion::t_with("print.err.refused", {{"error", e.text}})};
    case DeviceFault::stopped: return {"printer_error", companion::t("print.err.stopped")};
    case DeviceFault::unfinished: break;
  }
  return {"printer_error", companion::t("print.err.unfinished")};
}

// Converting a double outside the range of int is undefined behaviour, so NaN becomes 0 and the
// limits are applied before the cast.
int saturate(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The name given to the device for the job. A path that ends in a separator has no file name, so a
// fixed one is used.
std::string document_name(const std::filesystem::path& file) {
  const auto name = platform::path_utf8(file.filename());
  if (name.empty()) return "Velkrin";
  return text::utf8_lossy(name);
}

// Brings the settings into range again whatever the caller did: 0 copies becomes 1, 200 becomes
// 99, and a duplex value above 2 becomes one-sided. Landscape comes in already decided, because
// the automatic choice depends on the content.
platform::DeviceSetup device_setup(const PrintSetup& setup, const PrinterEntry& printer, bool landscape,
                                   const std::vector<platform::SpoolerPaper>& papers) {
  platform::DeviceSetup d;
  d.copies = std::clamp<std::uint16_t>(setup.copies, 1, 99);
  d.color = setup.color;
  d.duplex = setup.duplex <= 2 ? setup.duplex : 0;
  d.landscape = landscape;
  if (setup.paper) {
    // A paper the driver does not list leaves the driver's paper in place.
    for (const auto& p : papers) {
      // The setup names the paper while the device takes its id; the first paper of that name
      // wins.
      if (p.name == *setup.paper) {
        d.paper = p.id;
        break;
      }
    }
  }
  (void)printer;
  return d;
}

// The selected pages, page 0 dropped: it names no page.
std::vector<std::uint32_t> pages_of(const PrintSetup& setup, std::size_t count) {
  // Callers index with n - 1, so a 0 left in would wrap round to a huge index. They also rely on
  // selected_pages going no higher than count, and treat an empty result as bad options.
  auto pages = companion::selected_pages(setup.pages, count);
  std::erase(pages, 0u);
  return pages;
}

// Does not abort on failure: the caller owns the device and must do that before it returns the
// error.
std::expected<void, PrintError> print_bitmap_page(PrintDevice& dc, const platform::PrintBitmap& bitmap) {
  if (auto s = dc.start_page(); !s) return std::unexpected(PrintError{"printer_error", companion::t("print.err.stopped")});
  dc.draw_bitmap_fitted(bitmap);
  if (auto e = dc.end_page(); !e) return std::unexpected(PrintError{"printer_error", companion::t("print.err.stopped")});
  return {};
}

// Last step of each device route. Pages that were all drawn still count as a failed job if the
// device reports an error here.
std::expected<void, PrintError> finish(PrintDevice& dc) {
  if (auto done = dc.finish(); !done) return std::unexpected(device_error(done.error()));
  return {};
}

class SpoolerBackend final : public PrintBackend {
 public:
  std::expected<std::vector<families::PrinterInfo>, std::string> list_printers() override {
    auto list = platform::enumerate_spooler();
    if (!list) return std::unexpected(list.error());
    std::vector<families::PrinterInfo> out;
    for (auto& e : printer_entries(*list)) out.push_back(std::move(e.info));
    return out;
  }

  std::expected<void, PrintError> print_file(const std::filesystem::path& file, PrintKind kind,
                                             const families::PrintJob&, const PrintSetup& setup,
                                             const ProgressFn& progress) override {
    // Enumerated for each job, so the status is current and the port, which PrinterInfo lacks, is
    // available.
    auto list = platform::enumerate_spooler();
    if (!list) return fail("failed", list.error());
    const auto entries = printer_entries(*list);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const PrinterEntry& e) { return e.info.name == setup.printer; });
    if (entry == entries.end()) {
      return fail("no_printer", companion::t_with("print.err.noPrinter", {{"printer", setup.printer}}));
    }
    // A paused printer keeps the job for later; any other trouble refuses it.
    if (entry->info.status && *entry->info.status != companion::t("printer.status.paused")) {
      return fail("printer_error", *entry->info.status);
    }
    // An entry keeps only paper names, so the papers with their ids are fetched from the spooler
    // list by printer name.
    std::vector<platform::SpoolerPaper> papers;
    for (const auto& p : list->printers) {
      if (p.name == entry->info.name) papers = p.papers;
    }
    const Job job{file, setup, *entry, papers, document_name(file), progress};
    switch (kind) {
      case PrintKind::Pdf: return print_pdf(job);
      case PrintKind::Image: return print_picture(job);
      case PrintKind::Text: return print_text(job);
      case PrintKind::Office: return print_document(job);
      case PrintKind::Unsupported: break;
    }
    return fail("unsupported_file", companion::t("print.err.unsupported"));
  }

 private:
  // Mostly references to the arguments and locals of print_file, so a Job must not outlive that
  // call. The name is held by value because document_name returns a temporary.
  struct Job {
    const std::filesystem::path& file;
    const PrintSetup& setup;
    const PrinterEntry& printer;
    const std::vector<platform::SpoolerPaper>& papers;
    std::string name;
    const ProgressFn& progress;
  };

  static std::expected<std::unique_ptr<PrintDevice>, PrintError> open(const Job& job, bool landscape) {
    auto dc = PrintDevice::open(job.printer.info.name, job.printer.port,
                                device_setup(job.setup, job.printer, landscape, job.papers), job.name);
    if (!dc) return std::unexpected(device_error(dc.error()));
    return std::move(*dc);
  }

  static void report(const Job& job, std::uint32_t done, std::uint32_t total) {
    // The callback may be empty, and calling an empty std::function throws.
    if (job.progress) job.progress({done, total});
  }

  static std::expected<void, PrintError> print_picture(const Job& job) {
    auto bitmap = platform::decode_picture(job.file);
    if (!bitmap) return fail("unsupported_file", companion::t_with("print.err.picture", {{"error", bitmap.error()}}));
    // Automatic orientation follows the picture: 1600 by 900 goes landscape, while a square one
    // stays portrait because the comparison is strict.
    const bool landscape =
        job.setup.orientation == 2 || (job.setup.orientation == 0 && bitmap->width > bitmap->height);
    auto dc = open(job, landscape);
    if (!dc) return std::unexpected(dc.error());
    if (auto page = print_bitmap_page(**dc, *bitmap); !page) {
      (*dc)->abort();
      return page;
    }
    // Sent before finish, so progress of 1 out of 1 can still be followed by an error.
    report(job, 1, 1);
    return finish(**dc);
  }

  // Reads the whole file, opens the device to measure it, lays the text out in rows and columns
  // that fit, then draws the selected pages line by line.
  static std::expected<void, PrintError> print_text(const Job& job) {
    std::string bytes;
    {
      // The inner scope closes the file before the device is opened.
      std::ifstream in(job.file, std::ios::binary);
      if (!in) return fail("file_failed", "The file can't be read.");
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return fail("file_failed", "The file can't be read.");
    }
    const std::string text = text::utf8_lossy(bytes);
    // Text has no shape to follow, so automatic orientation means portrait here.
    auto dc = open(job, job.setup.orientation == 2);
    if (!dc) return std::unexpected(dc.error());
    PrintDevice& d = **dc;
    const int w = saturate(d.printable_width()), h = saturate(d.printable_height());
    int dpi = d.dpi_y();
    // Keeps the resolution at 72 or more, so the font height below is at least 10 pixels.
    if (dpi < 73) dpi = 72;
    const int font_height = dpi * 10 / 72;
    const int line_height = std::max(1, font_height * 12 / 10);
    const int margin = dpi / 2;
    // The font has to be selected before its character width is measured.
    d.select_font(font_height);
    int char_width = d.average_char_width();
    if (char_width < 2) char_width = 1;
    // Whole characters between the two margins, but at least 20 columns and 5 lines, so a tiny or
    // unknown printable area still gives a usable layout. At 600 dpi a height of 6800 gives (6800
    // - 600) / 99 = 62 lines.
    int columns = (w - 2 * margin) / char_width;
    if (columns < 21) columns = 20;
    int lines = (h - 2 * margin) / (line_height < 2 ? 1 : line_height);
    if (lines < 6) lines = 5;
    const auto pages = companion::paginate_text(text, static_cast<std::size_t>(columns), static_cast<std::size_t>(lines));
    const auto selected = pages_of(job.setup, pages.size());
    // The page count is known only after measuring, so the device is already open here and must be
    // aborted.
    if (selected.empty()) {
      d.abort();
      return fail("bad_options", companion::t_count("print.err.pages", pages.size()));
    }
    std::uint32_t k = 0;
    for (const std::uint32_t n : selected) {
      if (!d.start_page()) {
        d.abort();
        return fail("printer_error", companion::t("print.err.stopped"));
      }
      d.select_font(font_height);
      // Page numbers start at 1, the vector at 0.
      const auto& page = pages[n - 1];
      for (std::size_t i = 0; i < page.size(); ++i) {
        d.draw_text(margin, margin + static_cast<int>(i) * line_height, page[i]);
      }
      if (!d.end_page()) {
        d.abort();
        return fail("printer_error", companion::t("print.err.stopped"));
      }
      report(job, ++k, static_cast<std::uint32_t>(selected.size()));
    }
    return finish(d);
  }

  // Checks the selection and renders a probe page before it opens the device, so a bad page range
  // or an unreadable first page never starts a print job.
  static std::expected<void, PrintError> print_pdf(const Job& job) {
    auto doc = platform::PdfDocument::open(job.file);
    if (!doc) return fail("unsupported_file", companion::t_with("print.err.pdf", {{"error", doc.error()}}));
    const std::uint32_t count = (*doc)->page_count();
    const auto selected = pages_of(job.setup, count);
    if (selected.empty()) return fail("bad_options", companion::t_count("print.err.pages", count));
    bool landscape = job.setup.orientation == 2;
    {
      // Rendered even when the orientation is given, because it also shows that the first selected
      // page can be drawn.
      auto probe = (*doc)->render_page(selected.front() - 1, kProbeWidth);
      if (!probe) return fail("failed", probe.error());
      if (job.setup.orientation == 0) landscape = probe->width > probe->height;
    }
    auto dc = open(job, landscape);
    if (!dc) return std::unexpected(dc.error());
    PrintDevice& d = **dc;
    // One width serves all pages; draw_bitmap_fitted does the fitting to the paper.
    const std::uint32_t width = pdf_render_width(d.printable_width());
    std::uint32_t k = 0;
    for (const std::uint32_t n : selected) {
      std::expected<void, PrintError> page;
      {
        // One page bitmap at a time: released before the next is rendered.
        auto bitmap = (*doc)->render_page(n - 1, width);
        if (!bitmap) {
          // Pages before this one may already have been drawn, so the job is aborted rather than
          // finished short.
          d.abort();
          return fail("failed", companion::t_with("print.err.page", {{"page", std::to_string(n)}, {"error", bitmap.error()}}));
        }
        page = print_bitmap_page(d, *bitmap);
      }
      if (!page) {
        d.abort();
        return page;
      }
      report(job, ++k, static_cast<std::uint32_t>(selected.size()));
    }
    return finish(d);
  }

  // Hands the file to its application through the shell, passing only the path, the printer's name
  // and whether it is the default. A code above 32 means success, as is usual for shell execution.
  static std::expected<void, PrintError> print_document(const Job& job) {
    std::optional<platform::ShellPrintOutcome> outcome;
    try {
      // The outcome is written by this thread and read only after join, so it needs no lock. The
      // catch covers a thread that could not be started.
      std::thread shell([&] {
        platform::set_current_thread_name("velkrin-shell");
        outcome = platform::shell_print_document(job.file, job.printer.info.name, job.printer.info.is_default); });
      shell.join();
    } catch (const std::system_error&) {
      return fail("failed", companion::t("print.err.start"));
    }
    if (!outcome) return fail("failed", companion::t("print.err.start"));
    // The printto code is judged first, and the print code only if that one failed. For example,
    // 31 then 42 is a success, 31 with no print code gives the default-only text, and 31 then 31
    // gives the no-application text.
    const auto no_app = [](int code) { return code == 27 || code == 31; };
    if (outcome->printto_code > 32) return {};
    if (!outcome->print_code) {
      if (no_app(outcome->printto_code)) return fail("no_app", companion::t("print.err.defaultOnly"));
      return fail("failed", companion::t_with("print.err.code", {{"code", std::to_string(outcome->printto_code)}}));
    }
    if (*outcome->print_code > 32) return {};
    if (no_app(*outcome->print_code)) return fail("no_app", companion::t("print.err.noApp"));
    return fail("failed", companion::t_with("print.err.code", {{"code", std::to_string(*outcome->print_code)}}));
  }
};

}  // namespace

// The bounds are applied as a double, because casting a negative or oversized value to an unsigned
// integer is undefined. NaN becomes 0 and so ends at 600; 1240.9 becomes 1240.
std::uint32_t pdf_render_width(double printable_width) {
  double w = printable_width == printable_width ? printable_width : 0;
  if (w < 0) w = 0;
  if (w > 5000) w = 5000;
  return std::max<std::uint32_t>(600, static_cast<std::uint32_t>(w));
}

std::shared_ptr<PrintBackend> make_spooler_backend() { return std::make_shared<SpoolerBackend>(); }

}  // namespace velkrin::host::print

#pragma once
// The PC's printers: the spooler's list (papers, capabilities, status bits),
// a page device that draws bitmaps and text and hands the document to the
// spooler as one job, a PDF page renderer, the picture decoder the picture
// pages use, and printing a document through its registered application.
//
// Windows: winspool and GDI; PDF pages through the Windows Runtime's PDF
// renderer (where the system lacks it, opening a PDF fails with a text saying
// so). Linux: CUPS (queues, media, sides,
// colour; state reasons mapped onto the Windows status bits), the device is a
// cairo PDF surface streamed to CUPS as a job with copies, sides, media,
// orientation and colour; PDF pages come from poppler; no application prints
// documents (shell code 31).
//
// Every call may run on any thread, and calls for different jobs may overlap;
// nothing is shared between calls. Errors are texts for the user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform {

// One paper as the driver lists it: its name (not trimmed) and the driver's
// number for it.
struct SpoolerPaper {
  std::string name;
  std::uint16_t id = 0;
};

// One printer as the spooler lists it.
struct SpoolerPrinter {
  std::string name;  // empty when the system's name is not valid text
  std::string port;  // handed back for every later driver query
  std::vector<SpoolerPaper> papers;           // the driver's order; empty when it cannot say
  std::optional<std::uint16_t> current_paper;  // the id of the driver's current paper
  bool color = false;
  bool duplex = false;
  std::uint32_t status = 0;  // the Windows PRINTER_STATUS_* bits
};

struct SpoolerList {
  std::vector<SpoolerPrinter> printers;  // the spooler's order
  std::optional<std::string> default_name;
};

// Every local and connected printer. An empty list is no error; a failure is
// the system's error text. A printer added while the list is read does not
// fail the call (the read is repeated).
std::expected<SpoolerList, std::string> enumerate_spooler();

// Top-down rows of 32-bit pixels, bytes blue, green, red and one ignored;
// stride four times the width.
struct PrintBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decoded pictures and rendered pages above this many pixels are refused
// before any pixel memory is taken.
inline constexpr std::uint64_t kPrintBitmapMaxPixels = 40'000'000;

// The first frame of a picture file (PNG or JPEG here; what the Windows
// Imaging Component reads on Windows). Failure: the decoder's text; a
// picture above kPrintBitmapMaxPixels fails without being decoded.
std::expected<PrintBitmap, std::string> decode_picture(const std::filesystem::path& file);

// What a job asks of the page device.
struct DeviceSetup {
  std::uint16_t copies = 1;
  bool color = true;
  std::uint8_t duplex = 0;  // 0 one-sided, 1 long edge, 2 short edge
  bool landscape = false;
  std::optional<std::uint16_t> paper;  // a SpoolerPaper id; none keeps the driver's
};

// Why the device failed; the caller turns it into its message.
enum class DeviceFault : std::uint8_t {
  open,        // the printer could not be opened
  refused,     // the spooler refused the document (text: the system's error text)
  stopped,     // a page could not be started or ended
  unfinished,  // the document could not be ended
};
struct DeviceError {
  DeviceFault fault = DeviceFault::open;
  std::string text;
};

// One document on one printer. Created with the document started; pages are
// drawn between start_page and end_page; finish hands the whole document to
// the spooler. Destroying an unfinished device aborts the document. Owned by
// one thread.
class PrintDevice {
 public:
  static std::expected<std::unique_ptr<PrintDevice>, DeviceError> open(const std::string& printer,
                                                                      const std::string& port,
                                                                      const DeviceSetup& setup,
                                                                      const std::string& document_name);
  virtual ~PrintDevice() = default;

  // The printable width and height in device pixels.
  virtual double printable_width() const = 0;
  virtual double printable_height() const = 0;
  // Device pixels per inch, vertically (0 when the driver does not say).
  virtual int dpi_y() const = 0;

  virtual std::expected<void, DeviceError> start_page() = 0;
  virtual std::expected<void, DeviceError> end_page() = 0;
  // The bitmap fitted into the printable area (aspect kept, scaled up or
  // down), centred, never rotated or cropped.
  virtual void draw_bitmap_fitted(const PrintBitmap& bitmap) = 0;
  // Selects the fixed-pitch print font with a character height in device
  // pixels; selected again on every page.
  virtual void select_font(int height) = 0;
  // The selected font's average character width in device pixels.
  virtual int average_char_width() const = 0;
  // One line of UTF-8 text with its top-left corner at (x, y).
  virtual void draw_text(int x, int y, std::string_view utf8) = 0;

  // Ends the document; the device is spent afterwards.
  virtual std::expected<void, DeviceError> finish() = 0;
  // Abandons the document; the device is spent afterwards.
  virtual void abort() = 0;
};

// An open PDF document. Owned by one thread.
class PdfDocument {
 public:
  // Failure: the renderer's text (not a PDF, damaged, encrypted, or no
  // renderer in this build).
  static std::expected<std::unique_ptr<PdfDocument>, std::string> open(const std::filesystem::path& file);
  virtual ~PdfDocument() = default;
  virtual std::uint32_t page_count() const = 0;
  // The 0-based page rendered `width` pixels wide on white paper (the height
  // follows the page's aspect). A page whose bitmap would pass
  // kPrintBitmapMaxPixels fails without rendering.
  virtual std::expected<PrintBitmap, std::string> render_page(std::uint32_t index, std::uint32_t width) = 0;
};

// Printing a document through the application registered for its type:
// "printto" on the printer first; when that fails and the printer is the
// default printer, "print". Codes are the shell's results (above 32 is
// success; 27 and 31 mean that no application offers the verb).
struct ShellPrintOutcome {
  int printto_code = 0;
  std::optional<int> print_code;  // present when "print" was tried
};
ShellPrintOutcome shell_print_document(const std::filesystem::path& file, const std::string& printer,
                                       bool is_default);

}  // namespace velkrin::platform

// The page device on Windows: a printer device context set up through a
// DEVMODEW block with the job's copies, collation, colour, sides,
// orientation and paper, drawn with GDI.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/printing.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

// Opens a printer context for one job and draws its pages with GDI. PrintDevice::open builds the
// settings block, creates the context and starts the document before it makes a GdiDevice, so the
// caller can go straight to start_page. Drawing goes between start_page and end_page, and the job
// ends with finish or abort. Both of these delete the context and null dc_, which is how later
// calls of start_page, end_page, finish and abort know that the job is over. Destroying a device
// whose job is still open aborts it.
int saturate(double v) {
  // NaN is the one value unequal to itself. It becomes 0, because converting it to int is
  // undefined.
  if (!(v == v)) return 0;
  // Both limits are tested before the cast, since converting a double outside int's range is
  // undefined too.
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The driver's DEVMODEW with the job's settings; empty when the driver
// cannot supply one (the device then uses the printer's defaults).
std::vector<std::uint64_t> build_devmode(const std::wstring& printer, const DeviceSetup& setup) {
  // Elements of 64 bits give the DEVMODEW laid over them an aligned start.
  std::vector<std::uint64_t> block;
  HANDLE handle = nullptr;
  std::wstring name = printer;
  if (!OpenPrinterW(name.data(), &handle, nullptr)) return block;
  // Mode 0 only asks for the size. It can exceed sizeof(DEVMODEW), because drivers keep private
  // data behind the public part.
  const LONG size = DocumentPropertiesW(nullptr, handle, name.data(), nullptr, nullptr, 0);
  if (size <= 0) {
    ClosePrinter(handle);
    return block;
  }
  // Rounds up to whole elements: 220 bytes become (220 + 7) / 8 = 28 elements, or 224 bytes.
  block.assign((static_cast<std::size_t>(size) + 7) / 8, 0);
  auto* dm = reinterpret_cast<DEVMODEW*>(block.data());
  if (DocumentPropertiesW(nullptr, handle, name.data(), dm, nullptr, DM_OUT_BUFFER) < 0) {
    ClosePrinter(handle);
    block.clear();
    return block;
  }
  // 0 copies become 1 and 250 become 99, so the value also fits the short.
  dm->dmCopies = static_cast<short>(std::clamp<int>(setup.copies, 1, 99));
  dm->dmCollate = DMCOLLATE_TRUE;
  dm->dmColor = setup.color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  // 1 turns the sheet on its long edge, 2 on its short edge; other values print one side.
  dm->dmDuplex = setup.duplex == 1 ? DMDUP_VERTICAL : setup.duplex == 2 ? DMDUP_HORIZONTAL : DMDUP_SIMPLEX;
  dm->dmOrientation = setup.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  // The driver heeds only members whose bit is set here. The bits it set itself are kept.
  dm->dmFields |= DM_ORIENTATION | DM_COPIES | DM_COLOR | DM_DUPLEX | DM_COLLATE;
  if (setup.paper) {
    dm->dmPaperSize = static_cast<short>(*setup.paper);
    dm->dmFields |= DM_PAPERSIZE;
  }
  // The block is both input and output: the driver merges the changed public members into its own
  // settings, private part included.
  DocumentPropertiesW(nullptr, handle, name.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER);
  ClosePrinter(handle);
  return block;
}

// Owns the context passed in, which must already have a document started. A null dc_ means the job
// has ended.
class GdiDevice final : public PrintDevice {
 public:
  explicit GdiDevice(HDC dc) : dc_(dc) {}
  ~GdiDevice() override { abort(); }

  double printable_width() const override { return GetDeviceCaps(dc_, HORZRES); }
  double printable_height() const override { return GetDeviceCaps(dc_, VERTRES); }
  int dpi_y() const override { return GetDeviceCaps(dc_, LOGPIXELSY); }

  std::expected<void, DeviceError> start_page() override {
    if (!dc_ || StartPage(dc_) <= 0) return std::unexpected(DeviceError{DeviceFault::stopped, {}});
    return {};
  }
  std::expected<void, DeviceError> end_page() override {
    if (!dc_ || EndPage(dc_) <= 0) return std::unexpected(DeviceError{DeviceFault::stopped, {}});
    return {};
  }

  void draw_bitmap_fitted(const PrintBitmap& bitmap) override {
    const int pw = GetDeviceCaps(dc_, HORZRES), ph = GetDeviceCaps(dc_, VERTRES);
    const std::uint32_t w = bitmap.width, h = bitmap.height;
    int x = 0, y = 0, dw = 0, dh = 0;
    if (w != 0 && h != 0 && pw > 0 && ph > 0) {
      // The smaller ratio keeps the whole picture on the page. A 600 x 849 bitmap on 4800 x 6800
      // pixels gives 8 and about 8.01, so the scale is 8, the drawn size 4800 x 6792 and the
      // offset 0, 4.
      const double scale = std::min(static_cast<double>(pw) / w, static_cast<double>(ph) / h);
      dw = saturate(w * scale);
      dh = saturate(h * scale);
      x = saturate((pw - w * scale) * 0.5);
      y = saturate((ph - h * scale) * 0.5);
    }
    // GDI trusts the header for how much to read, so a buffer shorter than four bytes a pixel is
    // not drawn.
    if (bitmap.pixels.size() < static_cast<std::size_t>(w) * h * 4) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(w);
    // A negative height tells GDI that the first row in memory is the top one.
    info.bmiHeader.biHeight = -static_cast<LONG>(h);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetStretchBltMode(dc_, HALFTONE);
    // Windows asks for the brush origin to be set again after choosing HALFTONE, or the pattern
    // can be misaligned.
    SetBrushOrgEx(dc_, 0, 0, nullptr);
    StretchDIBits(dc_, x, y, dw, dh, 0, 0, static_cast<int>(w), static_cast<int>(h), bitmap.pixels.data(), &info,
                  DIB_RGB_COLORS, SRCCOPY);
  }

  // The first call creates the font and keeps it until the job ends. Later calls select that same
  // font again, whatever height they pass.
  void select_font(int height) override {
    if (!font_) {
      // The minus sign asks for a character height rather than a cell height, which would include
      // internal leading.
      font_ = CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH, L"Consolas");
      if (!font_) return;
      old_font_ = static_cast<HFONT>(SelectObject(dc_, font_));
      return;
    }
    SelectObject(dc_, font_);
  }
  // Measures the font selected at the moment, so select_font comes first. Gives 0 when the metrics
  // cannot be read.
  int average_char_width() const override {
    TEXTMETRICW tm{};
    if (!GetTextMetricsW(dc_, &tm)) return 0;
    return tm.tmAveCharWidth;
  }
  void draw_text(int x, int y, std::string_view utf8) override {
    if (utf8.empty()) return;
    const std::wstring line = win32::to_utf16(utf8);
    TextOutW(dc_, x, y, line.data(), static_cast<int>(line.size()));
  }

  std::expected<void, DeviceError> finish() override {
    if (!dc_) return std::unexpected(DeviceError{DeviceFault::unfinished, {}});
    release_font();
    const int ended = EndDoc(dc_);
    DeleteDC(dc_);
    // Nulled before the result is looked at, so the destructor does not abort a document that
    // EndDoc has already dealt with.
    dc_ = nullptr;
    if (ended <= 0) return std::unexpected(DeviceError{DeviceFault::unfinished, {}});
    return {};
  }
  void abort() override {
    if (!dc_) return;
    release_font();
    AbortDoc(dc_);
    DeleteDC(dc_);
    dc_ = nullptr;
  }

 private:
  // A font must not be deleted while selected, so the old one goes back first. This needs a live
  // context and therefore runs before DeleteDC.
  void release_font() {
    if (!font_) return;
    SelectObject(dc_, old_font_);
    DeleteObject(font_);
    font_ = nullptr;
  }

  HDC dc_ = nullptr;
  HFONT font_ = nullptr;
  HFONT old_font_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<PrintDevice>, DeviceError> PrintDevice::open(const std::string& printer,
                                                                          const std::string& /*port*/,
                                                                          const DeviceSetup& setup,
                                                                          const std::string& document_name) {
  const std::wstring name = win32::to_utf16(printer);
  const auto devmode = build_devmode(name, setup);
  // Points into devmode, which has to stay alive until CreateDCW has read it.
  const auto* dm = devmode.empty() ? nullptr : reinterpret_cast<const DEVMODEW*>(devmode.data());
  HDC dc = CreateDCW(nullptr, name.c_str(), nullptr, dm);
  if (!dc || dc == INVALID_HANDLE_VALUE) return std::unexpected(DeviceError{DeviceFault::open, {}});
  const std::wstring doc = win32::to_utf16(document_name);
  DOCINFOW info{};
  info.cbSize = sizeof info;
  info.lpszDocName = doc.c_str();
  if (StartDocW(dc, &info) <= 0) {
    // Read before DeleteDC, which may overwrite the thread's last error.
    const DWORD err = GetLastError();
    DeleteDC(dc);
    return std::unexpected(
        DeviceError{DeviceFault::refused, win32::system_message(err) + " (os error " + std::to_string(err) + ")"});
  }
  return std::make_unique<GdiDevice>(dc);
}

}  // namespace velkrin::platform

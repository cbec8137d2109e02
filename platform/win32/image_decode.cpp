// Picture decoding through the Windows Imaging Component. COM is set up for
// the calling thread (multithreaded) and left set up: the capture delivery
// thread that calls this ends soon after.
#include "platform/image_decode.h"

#include <wincodec.h>
#include <windows.h>

#include <cstdio>

#include "platform/win32/com_ptr.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

using win32::Com;

// The code takes ten characters plus the terminator, so it fits the buffer: a missing file reads
// "0x80070002".
std::string com_error(const char* call, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(call) + " failed (" + code + ")";
}

}  // namespace

// Chains a WIC decoder, its first frame and a converter to 32-bit BGRA, then copies the rows out
// tightly packed. The first failing call ends the work, and its name and code become the error
// text.
std::expected<BgraImage, std::string> decode_image_bgra(const std::filesystem::path& path, std::uint64_t max_pixels) {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Com<IWICImagingFactory> factory;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory.p));
  if (FAILED(hr)) return std::unexpected(com_error("CoCreateInstance", hr));
  const std::wstring wide = path.wstring();
  hr = factory.p->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                            &decoder.p);
  if (FAILED(hr)) return std::unexpected(com_error("CreateDecoderFromFilename", hr));
  // Only frame 0 is read; further pages or animation frames are ignored.
  hr = decoder.p->GetFrame(0, &frame.p);
  if (FAILED(hr)) return std::unexpected(com_error("GetFrame", hr));
  hr = factory.p->CreateFormatConverter(&converter.p);
  if (FAILED(hr)) return std::unexpected(com_error("CreateFormatConverter", hr));
  // Sets up the conversion only; the pixels are produced when CopyPixels asks for them, after the
  // size check.
  hr = converter.p->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return std::unexpected(com_error("Initialize", hr));
  UINT width = 0, height = 0;
  hr = converter.p->GetSize(&width, &height);
  if (FAILED(hr)) return std::unexpected(com_error("GetSize", hr));
  // Checked before the allocation, so a huge picture costs no pixel memory. The product is taken
  // in 64 bits because 65536 x 65536 would wrap to 0 in 32.
  if (width == 0 || height == 0 || static_cast<std::uint64_t>(width) * height > max_pixels) {
    return std::unexpected(std::string("the picture is too large"));
  }
  BgraImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // The row stride is width * 4 with no padding: a 1920x1080 picture has 7680-byte rows and
  // 8294400 bytes in all.
  hr = converter.p->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.pixels.size()), out.pixels.data());
  if (FAILED(hr)) return std::unexpected(com_error("CopyPixels", hr));
  return out;
}

}  // namespace velkrin::platform

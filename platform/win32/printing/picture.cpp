// Pictures through the Windows Imaging Component, flattened onto white.
#include <wincodec.h>
#include <windows.h>

#include <functional>

#include "platform/printing.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/printing/driver.h"
#include "platform/win32/printing/picture_decode.h"

namespace velkrin::platform {

namespace {

using win32::Com;

// Turns an encoded picture into rows of four-byte pixels in the order blue, green, red, alpha,
// with transparency blended into white. The file and stream functions each hand decode_with a
// callback that creates their decoder, and decode_with does the rest: first frame, size check,
// conversion and blending. Failures come back as text. decode_picture enters COM around the file
// decoding, while the two win32 functions rely on the caller for that.
std::string hr_text(HRESULT hr) { return win32::hresult_code_text(static_cast<std::uint32_t>(hr)); }

// Each step runs only if the one before succeeded, so hr keeps the first failure.
std::expected<PrintBitmap, std::string> decode_with(
    const std::function<HRESULT(IWICImagingFactory*, IWICBitmapDecoder**)>& make_decoder) {
  // Stays in place when the calls succeed but the frame has no width or height.
  std::expected<PrintBitmap, std::string> result = std::unexpected(std::string("the picture cannot be decoded"));
  Com<IWICImagingFactory> factory;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICBitmapSource> converted;
  UINT width = 0, height = 0;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory.p));
  if (SUCCEEDED(hr)) hr = make_decoder(factory.p, &decoder.p);
  if (SUCCEEDED(hr)) hr = decoder.p->GetFrame(0, &frame.p);
  if (SUCCEEDED(hr)) hr = frame.p->GetSize(&width, &height);
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32, and checked before the
  // pixels are allocated.
  if (SUCCEEDED(hr) && static_cast<std::uint64_t>(width) * height > kPrintBitmapMaxPixels) {
    result = std::unexpected(std::string("the picture is too large to print"));
  } else if (SUCCEEDED(hr) && width > 0 && height > 0) {
    // Brings the frame's own pixel format to four bytes a pixel, which the blending below counts
    // on.
    hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, &converted.p);
    PrintBitmap out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    if (SUCCEEDED(hr)) {
      hr = converted.p->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.pixels.size()), out.pixels.data());
    }
    if (SUCCEEDED(hr)) {
      // Transparent parts print as white paper.
      for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
        const unsigned a = out.pixels[i + 3];
        // Alpha 255 keeps the colour and alpha 0 gives 255. A value of 100 at alpha 128 becomes
        // (12800 + 127 * 255) / 255 = 177.
        for (int c = 0; c < 3; ++c)
          out.pixels[i + c] = static_cast<std::uint8_t>((out.pixels[i + c] * a + (255 - a) * 255) / 255);
        out.pixels[i + 3] = 255;
      }
      result = std::move(out);
    }
  }
  // Comes last so that a failed call replaces the general text. The text for a too large picture
  // survives, because hr is a success there.
  if (FAILED(hr)) result = std::unexpected(hr_text(hr));
  return result;
}

}  // namespace

namespace win32 {

std::expected<PrintBitmap, std::string> decode_picture_file(const std::filesystem::path& file) {
  return decode_with([&](IWICImagingFactory* factory, IWICBitmapDecoder** decoder) {
    return factory->CreateDecoderFromFilename(file.wstring().c_str(), nullptr, GENERIC_READ,
                                              WICDecodeMetadataCacheOnDemand, decoder);
  });
}

std::expected<PrintBitmap, std::string> decode_picture_stream(IStream* stream) {
  const LARGE_INTEGER start{};
  // Whoever filled the stream usually leaves it at its end, where the decoder would find nothing.
  if (const HRESULT hr = stream->Seek(start, STREAM_SEEK_SET, nullptr); FAILED(hr)) return std::unexpected(hr_text(hr));
  return decode_with([&](IWICImagingFactory* factory, IWICBitmapDecoder** decoder) {
    return factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, decoder);
  });
}

}  // namespace win32

std::expected<PrintBitmap, std::string> decode_picture(const std::filesystem::path& file) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto result = win32::decode_picture_file(file);
  // Only a successful entry is balanced. Entry fails when the thread already runs in another kind
  // of apartment, and that one must stay open.
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

}  // namespace velkrin::platform

// PNG decoding through the Windows Imaging Component.
#include "platform/png_decode.h"

#include <wincodec.h>
#include <windows.h>

#include <algorithm>

#include "platform/win32/com_ptr.h"

namespace velkrin::platform {

using win32::Com;

// Turns PNG bytes into an RGBA image of four bytes per pixel, or nothing when a step fails. Cheap
// checks on the bytes come first; then COM is set up for the calling thread, the first frame is
// decoded and converted, and its pixels are copied out, so the result depends on neither COM nor
// the input.
std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return std::nullopt;
  // The stream takes its length as a 32-bit DWORD, so larger input is turned away before the cast.
  if (bytes.size() > 0x7fffffff) return std::nullopt;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninit = SUCCEEDED(init);  // S_FALSE too; RPC_E_CHANGED_MODE: already set up otherwise
  std::optional<Image> result;
  {
    // The inner scope ends these pointers before CoUninitialize runs; COM objects must not be
    // released after it.
    Com<IWICImagingFactory> factory;
    Com<IWICStream> stream;
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    Com<IWICBitmapSource> converted;
    UINT width = 0, height = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory.p))) &&
        SUCCEEDED(factory.p->CreateStream(&stream.p)) &&
        SUCCEEDED(stream.p->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))) &&
        SUCCEEDED(factory.p->CreateDecoderFromStream(stream.p, &GUID_ContainerFormatPng, WICDecodeMetadataCacheOnDemand,
                                                     &decoder.p)) &&
        SUCCEEDED(decoder.p->GetFrame(0, &frame.p)) &&
        SUCCEEDED(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, &converted.p)) &&
        SUCCEEDED(converted.p->GetSize(&width, &height)) && width > 0 && height > 0 && width <= 4096 &&
        height <= 4096) {
      Image out;
      out.width = width;
      out.height = height;
      // At the cap of 4096 by 4096 this is 67108864 bytes, which fits the UINT passed to
      // CopyPixels.
      out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
      if (SUCCEEDED(converted.p->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.rgba.size()), out.rgba.data()))) {
        result = std::move(out);
      }
    }
  }
  if (uninit) CoUninitialize();
  return result;
}

}  // namespace velkrin::platform

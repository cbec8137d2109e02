/*
 * Declares the binary interfaces through which a PDF is loaded and its pages drawn.
 * IPdfDocumentStatics starts a load from a storage file, the operation yields an IPdfDocument, and
 * GetPage hands out pages that render into a stream as an action; await() in async.h can wait for
 * both. Calls go by position in the interface's table, so the order of the methods is part of the
 * contract: one that is not called still has to keep its place.
 */
#pragma once
// Windows.Data.Pdf: a loaded document, its pages, and rendering a page
// into a stream as an encoded picture (PNG unless told otherwise).
#include "platform/win32/winrt_abi/foundation.h"
#include "platform/win32/winrt_abi/storage.h"

namespace velkrin::platform::win32::winrt {

// The runtime finds a class by this exact name, so it must match letter for letter.
inline constexpr wchar_t kClassPdfDocument[] = L"Windows.Data.Pdf.PdfDocument";
inline constexpr wchar_t kClassPdfPageRenderOptions[] = L"Windows.Data.Pdf.PdfPageRenderOptions";

inline constexpr GUID kIidPdfPageRenderOptions{
    0x3c98056f, 0xb7cf, 0x4c29, {0x9a, 0x04, 0x52, 0xd9, 0x02, 0x67, 0xf4, 0x25}};
// IUnknown and IInspectable take the first six slots, 0 to 5, so get_SourceRect is slot 6 and
// put_SourceRect slot 7. Leaving out a getter would send each later call to the wrong method.
struct IPdfPageRenderOptions : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SourceRect(Rect* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SourceRect(Rect value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DestinationWidth(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DestinationWidth(UINT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DestinationHeight(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DestinationHeight(UINT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BackgroundColor(Color* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BackgroundColor(Color value) = 0;
};

inline constexpr GUID kIidPdfPage{0x9db4b0c8, 0x5320, 0x4cfc, {0xad, 0x76, 0x49, 0x3f, 0xda, 0xd0, 0xe5, 0x94}};
struct IPdfPage : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RenderToStreamAsync(IRandomAccessStream* output, IAsyncAction** action) = 0;
  virtual HRESULT STDMETHODCALLTYPE RenderWithOptionsToStreamAsync(IRandomAccessStream* output,
                                                                   IPdfPageRenderOptions* options,
                                                                   IAsyncAction** action) = 0;
  virtual HRESULT STDMETHODCALLTYPE PreparePageAsync(IAsyncAction** action) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Index(UINT32* value) = 0;
  // In device-independent pixels (1/96 inch), as the page is shown.
  virtual HRESULT STDMETHODCALLTYPE get_Size(Size* value) = 0;
};

inline constexpr GUID kIidPdfDocument{0xac7ebedd, 0x80fa, 0x4089, {0x84, 0x6e, 0x81, 0xb7, 0x7f, 0xf5, 0xa8, 0x6c}};
struct IPdfDocument : IInspectable {
  // Pages count from 0, so the last one is get_PageCount's value less 1.
  virtual HRESULT STDMETHODCALLTYPE GetPage(UINT32 index, IPdfPage** page) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PageCount(UINT32* value) = 0;
  // The runtime's boolean is one byte; a four-byte BOOL must not be passed in its place.
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordProtected(boolean* value) = 0;
};

// IAsyncOperation<PdfDocument>.
struct PdfDocumentOperation {
  using Result = IPdfDocument*;
  // The type signature the runtime's rules turn into the IID of this one instance of the generic
  // interface: first the generic's own IID, then the class and its default interface, whose IID is
  // kIidPdfDocument again as text. A change to any part gives another IID.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Data.Pdf.PdfDocument;"
      "{ac7ebedd-80fa-4089-846e-81b77ff5a86c}))";
  static constexpr GUID operation{0xd6b166ec, 0x099a, 0x5ee2, {0xad, 0x2e, 0xf4, 0xc8, 0x86, 0x14, 0xaa, 0xbb}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Data.Pdf.PdfDocument;"
      "{ac7ebedd-80fa-4089-846e-81b77ff5a86c}))";
  // The IID of the completed handler, which await() passes on to the handler it creates. It
  // belongs to completed_signature, not to signature, so the two IIDs cannot be swapped.
  static constexpr GUID completed{0x8d4950b3, 0x629d, 0x5d7d, {0x84, 0xcc, 0x04, 0xc0, 0xdc, 0xf7, 0x94, 0x2b}};
};

inline constexpr GUID kIidPdfDocumentStatics{
    0x433a0b5f, 0xc007, 0x4788, {0x90, 0xf2, 0x08, 0x14, 0x3d, 0x92, 0x25, 0x99}};
struct IPdfDocumentStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadFromFileAsync(IStorageFile* file,
                                                      IAsyncOperation<PdfDocumentOperation>** operation) = 0;
};

}  // namespace velkrin::platform::win32::winrt

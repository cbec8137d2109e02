#pragma once
// Windows.Data.Xml.Dom: an XML document loaded from text, as toasts take
// their content.
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

inline constexpr wchar_t kClassXmlDocument[] = L"Windows.Data.Xml.Dom.XmlDocument";

// The document's default interface; passed on, never called.
inline constexpr GUID kIidXmlDocument{0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
struct IXmlDocument : IInspectable {};

inline constexpr GUID kIidXmlDocumentIO{0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};

}  // namespace velkrin::platform::win32::winrt

/*
 * Writes and reads shell link files whose property store holds an application identifier. Both
 * functions work on one COM link object seen through three interfaces: IShellLinkW to create it,
 * IPropertyStore for the identifier and IPersistFile for the disk. An HRESULT runs through each
 * chain, so the first failure skips the later steps and becomes the error text. The calling thread
 * must have entered COM first.
 */
#include "platform/win32/toast_shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <system_error>

#include "platform/win32/text.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform::win32 {

namespace {

using winrt::Ref;

// IIDs spelled out here: mingw's import library lacks some of them.
constexpr CLSID kClsidShellLink{0x00021401, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidShellLinkW{0x000214f9, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidPropertyStore{0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
constexpr IID kIidPersistFile{0x0000010b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// System.AppUserModel.ID.
constexpr PROPERTYKEY kAppUserModelId{{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

std::unexpected<std::string> fail(HRESULT hr) { return std::unexpected(winrt::hresult_text(hr)); }

}  // namespace

std::expected<void, std::string> ensure_app_shortcut(const std::filesystem::path& shortcut,
                                                     const std::filesystem::path& target, std::string_view app_id) {
  std::error_code ec;
  // An existing file ends the call with success, whatever target or identifier it carries.
  if (std::filesystem::exists(shortcut, ec)) return {};
  // ec is not checked here; the outcome rests on Save's result below.
  std::filesystem::create_directories(shortcut.parent_path(), ec);
  Ref<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, kIidShellLinkW, link.put_void());
  if (SUCCEEDED(hr)) hr = link->SetPath(target.wstring().c_str());
  if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(target.parent_path().wstring().c_str());
  Ref<IPropertyStore> properties;
  if (SUCCEEDED(hr)) hr = link.as(kIidPropertyStore, properties);
  if (SUCCEEDED(hr)) {
    const std::wstring id = to_utf16(app_id);
    // value borrows id's buffer, so it is not passed to PropVariantClear, which would free memory
    // COM did not allocate.
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<wchar_t*>(id.c_str());  // read only by SetValue, which copies it
    hr = properties->SetValue(kAppUserModelId, value);
  }
  // The identifier must be in the link before Save writes it out, hence Commit first.
  if (SUCCEEDED(hr)) hr = properties->Commit();
  Ref<IPersistFile> file;
  if (SUCCEEDED(hr)) hr = link.as(kIidPersistFile, file);
  if (SUCCEEDED(hr)) hr = file->Save(shortcut.wstring().c_str(), TRUE);
  if (FAILED(hr)) return fail(hr);
  return {};
}

std::expected<std::string, std::string> shortcut_app_id(const std::filesystem::path& shortcut) {
  Ref<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, kIidShellLinkW, link.put_void());
  Ref<IPersistFile> file;
  if (SUCCEEDED(hr)) hr = link.as(kIidPersistFile, file);
  if (SUCCEEDED(hr)) hr = file->Load(shortcut.wstring().c_str(), STGM_READ);
  Ref<IPropertyStore> properties;
  if (SUCCEEDED(hr)) hr = link.as(kIidPropertyStore, properties);
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(hr)) hr = properties->GetValue(kAppUserModelId, &value);
  if (FAILED(hr)) return fail(hr);
  std::string id;
  // Copied out before PropVariantClear frees the string; a link without the property leaves
  // another type and gives an empty result.
  if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) id = to_utf8(value.pwszVal);
  PropVariantClear(&value);
  return id;
}

}  // namespace velkrin::platform::win32

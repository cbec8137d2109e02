/*
 * Answers the system's attribute calls from a media::Attributes store that keeps its items in the
 * module's own types. Keys and values are converted on the way in and out, and a failure of the
 * store is passed back as its HRESULT. Reads use the store's typed getters or get_as, which checks
 * the type of a fetched item, while the typed setters meet in set. Comparing or copying whole
 * stores goes through copy_into, which fills a system store. One recursive mutex covers the store
 * accesses, so a caller can hold it through LockStore and still use the other methods.
 */
#pragma once
// The thirty attribute operations of the system's IMFAttributes over one of
// our attribute stores, for every COM object of the module that is also a
// store (the activator, the source and stream attribute views). `Base` is
// IMFAttributes or an interface derived from it; the derived class supplies
// the IUnknown operations.
//
// Threads: any. LockStore holds the store against the other operations of
// this object until UnlockStore, from the locking thread only.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/media_runtime.h"
#include "camera-module/com/com_values.h"
#include "platform/win32/com_ptr.h"

namespace velkrin::platform::win32::camera_com {

template <typename Base>
class AttributesOver : public Base {
 public:
  explicit AttributesOver(std::shared_ptr<media::Attributes> store) : store_(std::move(store)) {}

  HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override {
    std::lock_guard lock(mutex_);
    media::AttributeValue v;
    if (HRESULT r = store_->get_item(from_guid(key), &v); FAILED(r)) return r;
    // With a null value the call just tells whether the key exists.
    return value ? to_propvariant(v, value) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(mutex_);
    media::AttributeValue v;
    if (HRESULT r = store_->get_item(from_guid(key), &v); FAILED(r)) return r;
    // Indexed by the position of the alternative held in media::AttributeValue, so the order here
    // must match the order there. A string at index 4, for example, gives MF_ATTRIBUTE_STRING. A
    // new or moved alternative needs the same change in this table.
    static constexpr MF_ATTRIBUTE_TYPE kTypes[] = {MF_ATTRIBUTE_UINT32,  MF_ATTRIBUTE_UINT64, MF_ATTRIBUTE_DOUBLE,
                                                   MF_ATTRIBUTE_GUID,    MF_ATTRIBUTE_STRING, MF_ATTRIBUTE_BLOB,
                                                   MF_ATTRIBUTE_IUNKNOWN};
    *type = kTypes[v.index()];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
    if (!result) return E_POINTER;
    *result = FALSE;
    std::lock_guard lock(mutex_);
    media::AttributeValue ours, theirs;
    // An absent key, or a value that cannot be converted, is an answer and not an error: the
    // result stays FALSE and the call succeeds.
    if (FAILED(store_->get_item(from_guid(key), &ours))) return S_OK;
    if (FAILED(from_propvariant(value, &theirs))) return S_OK;
    *result = same_value(ours, theirs);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override {
    if (!theirs || !result) return E_POINTER;
    // The system's store compares; ours lends it its items.
    Com<IMFAttributes> copy;
    // Held through the system's Compare as well. If that calls back into this object on the same
    // thread, the recursive mutex lets it in.
    std::lock_guard lock(mutex_);
    if (HRESULT r = MFCreateAttributes(&copy.p, store_->count()); FAILED(r)) return r;
    if (HRESULT r = copy_into(*store_, copy.p); FAILED(r)) return r;
    return copy.p->Compare(theirs, type, result);
  }
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Read into a local first, so the caller's variable is left untouched when the read fails.
    std::uint32_t v = 0;
    if (HRESULT r = store_->get_uint32(from_guid(key), &v); FAILED(r)) return r;
    *value = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    std::uint64_t v = 0;
    if (HRESULT r = store_->get_uint64(from_guid(key), &v); FAILED(r)) return r;
    *value = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override {
    if (!value) return E_POINTER;
    return get_as<double>(key, [&](const double& d) { *value = d; });
  }
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    media::Guid g;
    if (HRESULT r = store_->get_guid(from_guid(key), &g); FAILED(r)) return r;
    *value = to_guid(g);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override {
    if (!length) return E_POINTER;
    return get_as<std::u16string>(key, [&](const std::u16string& s) { *length = static_cast<UINT32>(s.size()); });
  }
  HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override {
    if (!value) return E_POINTER;
    // get_as reports only whether the item was found with the right type. What goes wrong inside
    // the callback is carried out through this variable.
    HRESULT fit = S_OK;
    const HRESULT r = get_as<std::u16string>(key, [&](const std::u16string& s) {
      // Written before the size check, so a caller whose buffer is too small still learns the
      // length.
      if (length) *length = static_cast<UINT32>(s.size());
      // Equality fails too, because the terminator needs a place: 7 characters fit a size of 8 but
      // not of 7.
      if (s.size() >= size) {
        fit = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        return;
      }
      std::memcpy(value, s.data(), s.size() * sizeof(wchar_t));
      value[s.size()] = L'\0';
    });
    return FAILED(r) ? r : fit;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
    if (!value || !length) return E_POINTER;
    *value = nullptr;
    HRESULT made = S_OK;
    const HRESULT r = get_as<std::u16string>(key, [&](const std::u16string& s) {
      // The caller owns this block and frees it with CoTaskMemFree. The extra character is for the
      // terminator.
      auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
      if (!out) {
        made = E_OUTOFMEMORY;
        return;
      }
      std::memcpy(out, s.data(), s.size() * sizeof(wchar_t));
      out[s.size()] = L'\0';
      *value = out;
      *length = static_cast<UINT32>(s.size());
    });
    return FAILED(r) ? r : made;
  }
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override {
    if (!size) return E_POINTER;
    return get_as<std::vector<std::uint8_t>>(
        key, [&](const std::vector<std::uint8_t>& b) { *size = static_cast<UINT32>(b.size()); });
  }
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) override {
    if (!buffer) return E_POINTER;
    HRESULT fit = S_OK;
    const HRESULT r = get_as<std::vector<std::uint8_t>>(key, [&](const std::vector<std::uint8_t>& b) {
      if (blob_size) *blob_size = static_cast<UINT32>(b.size());
      // Unlike a string, a blob has no terminator, so a blob of 3 bytes fits a buffer of exactly
      // 3.
      if (b.size() > size) {
        fit = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        return;
      }
      if (!b.empty()) std::memcpy(buffer, b.data(), b.size());
    });
    return FAILED(r) ? r : fit;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override {
    if (!buffer || !size) return E_POINTER;
    *buffer = nullptr;
    HRESULT made = S_OK;
    const HRESULT r = get_as<std::vector<std::uint8_t>>(key, [&](const std::vector<std::uint8_t>& b) {
      // An empty blob still gets one byte, so success hands the caller a block to free, with a
      // size of 0.
      auto* out = static_cast<UINT8*>(CoTaskMemAlloc(b.empty() ? 1 : b.size()));
      if (!out) {
        made = E_OUTOFMEMORY;
        return;
      }
      if (!b.empty()) std::memcpy(out, b.data(), b.size());
      *buffer = out;
      *size = static_cast<UINT32>(b.size());
    });
    return FAILED(r) ? r : made;
  }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID iid, LPVOID* object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(mutex_);
    std::shared_ptr<media::Unknown> v;
    if (HRESULT r = store_->get_unknown(from_guid(key), &v); FAILED(r)) return r;
    IUnknown* p = held_unknown(v);
    // The reference the caller receives is the one QueryInterface adds; p itself is not released
    // here.
    return p ? p->QueryInterface(iid, object) : E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
    media::AttributeValue v;
    // Converted before the lock is taken, so a value that cannot be converted leaves the store
    // unchanged.
    if (HRESULT r = from_propvariant(value, &v); FAILED(r)) return r;
    std::lock_guard lock(mutex_);
    return store_->set_item(from_guid(key), std::move(v));
  }
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override {
    std::lock_guard lock(mutex_);
    store_->delete_item(from_guid(key));
    return S_OK;  // a key that was not there is gone too
  }
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override {
    std::lock_guard lock(mutex_);
    return store_->delete_all_items();
  }
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override { return set(key, std::uint32_t{value}); }
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override { return set(key, std::uint64_t{value}); }
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override { return set(key, value); }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override { return set(key, from_guid(value)); }
  HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
    if (!value) return E_POINTER;
    // Copies the text up to its first zero character. The cast relies on wchar_t being 16 bits
    // wide, as it is on Windows.
    return set(key, std::u16string(reinterpret_cast<const char16_t*>(value), std::wcslen(value)));
  }
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
    // A null buffer is accepted with size 0 and stores an empty blob.
    if (!buffer && size > 0) return E_POINTER;
    return set(key, std::vector<std::uint8_t>(buffer, buffer + size));
  }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) override {
    if (!value) return E_POINTER;
    // Converted to the base pointer type, which is the alternative the variant holds; GetUnknown
    // and same_value look for exactly that type.
    return set(key, std::shared_ptr<media::Unknown>(std::make_shared<HeldUnknown>(value)));
  }
  HRESULT STDMETHODCALLTYPE LockStore() override {
    // Stays locked after the return. The same thread can go on calling the other methods because
    // the mutex is recursive; with a plain one its next call would deadlock.
    mutex_.lock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockStore() override {
    mutex_.unlock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = store_->count();
    return S_OK;
  }
  // An index is meaningful only while the store does not change, so a caller walking the items
  // should hold LockStore around GetCount and the whole loop.
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
    if (!key) return E_POINTER;
    std::lock_guard lock(mutex_);
    media::Guid k;
    media::AttributeValue v;
    if (HRESULT r = store_->get_item_by_index(index, &k, &v); FAILED(r)) return r;
    *key = to_guid(k);
    return value ? to_propvariant(v, value) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* to) override {
    if (!to) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Emptied first so that no old item of the target survives beside the copied ones. If
    // copy_into then fails, the target's former items are already gone.
    if (HRESULT r = to->DeleteAllItems(); FAILED(r)) return r;
    return copy_into(*store_, to);
  }

 protected:
  const std::shared_ptr<media::Attributes>& store() const { return store_; }

 private:
  template <typename T, typename F>
  HRESULT get_as(REFGUID key, F&& take) {
    std::lock_guard lock(mutex_);
    media::AttributeValue v;
    if (HRESULT r = store_->get_item(from_guid(key), &v); FAILED(r)) return r;
    const T* value = std::get_if<T>(&v);
    if (!value) return MF_E_INVALIDTYPE;
    take(*value);
    return S_OK;
  }
  HRESULT set(REFGUID key, media::AttributeValue value) {
    std::lock_guard lock(mutex_);
    return store_->set_item(from_guid(key), std::move(value));
  }
  static BOOL same_value(const media::AttributeValue& a, const media::AttributeValue& b) {
    const auto* ua = std::get_if<std::shared_ptr<media::Unknown>>(&a);
    const auto* ub = std::get_if<std::shared_ptr<media::Unknown>>(&b);
    // SetUnknown wraps the pointer in a new HeldUnknown on each call, so comparing the shared
    // pointers would tell two entries for one COM object apart. The COM pointers inside are
    // compared instead.
    if (ua && ub) return held_unknown(*ua) == held_unknown(*ub);
    // Different types are never equal here: a 32-bit 5 does not match a 64-bit 5.
    return a == b;
  }

  std::shared_ptr<media::Attributes> store_;
  std::recursive_mutex mutex_;
};

}  // namespace velkrin::platform::win32::camera_com

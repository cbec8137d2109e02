/*
 * Converts values between the module's own media classes and their Media Foundation counterparts.
 * Attributes pass one at a time through a PROPVARIANT, and media types, descriptors and samples
 * build on that same copying. System allocators go the other way: they are wrapped so that the
 * module can use them, and the samples they yield remember the system sample inside. When such a
 * sample comes back it is unwrapped instead of copied, while a sample in the module's memory has
 * its bytes copied into a new system buffer.
 */
#include "camera-module/com/com_values.h"

#include <mferror.h>
#include <propvarutil.h>

#include <cstring>

#include "platform/win32/com_ptr.h"

namespace velkrin::platform::win32::camera_com {

// The module's own result codes and event numbers are the system's: the
// values cross the COM boundary unchanged.
namespace hr = media::hr;
// Checked at compile time, so the COM methods can return module codes without a translation table.
// A value that differs stops the build.
static_assert(hr::s_false == S_FALSE && hr::e_nointerface == E_NOINTERFACE && hr::e_pointer == E_POINTER &&
              hr::e_fail == E_FAIL && hr::e_outofmemory == E_OUTOFMEMORY && hr::e_invalidarg == E_INVALIDARG);
static_assert(hr::class_e_noaggregation == CLASS_E_NOAGGREGATION &&
              hr::class_e_classnotavailable == CLASS_E_CLASSNOTAVAILABLE &&
              hr::set_not_found == HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
static_assert(
    hr::mf_e_invalidrequest == MF_E_INVALIDREQUEST && hr::mf_e_invalidstreamnumber == MF_E_INVALIDSTREAMNUMBER &&
    hr::mf_e_not_initialized == MF_E_NOT_INITIALIZED && hr::mf_e_unsupported_service == MF_E_UNSUPPORTED_SERVICE &&
    hr::mf_e_no_more_types == MF_E_NO_MORE_TYPES && hr::mf_e_invalidtype == MF_E_INVALIDTYPE &&
    hr::mf_e_invalidindex == MF_E_INVALIDINDEX && hr::mf_e_unsupported_time_format == MF_E_UNSUPPORTED_TIME_FORMAT &&
    hr::mf_e_attributenotfound == MF_E_ATTRIBUTENOTFOUND && hr::mf_e_no_events_available == MF_E_NO_EVENTS_AVAILABLE &&
    hr::mf_e_invalid_state_transition == MF_E_INVALID_STATE_TRANSITION && hr::mf_e_shutdown == MF_E_SHUTDOWN &&
    hr::mf_e_sampleallocator_empty == MF_E_SAMPLEALLOCATOR_EMPTY);
// The event forwarding casts event types by number, which is right only while these pairs agree. A
// new event type that is to be forwarded belongs in this list too.
static_assert(static_cast<MediaEventType>(media::EventType::new_stream) == MENewStream &&
              static_cast<MediaEventType>(media::EventType::updated_stream) == MEUpdatedStream &&
              static_cast<MediaEventType>(media::EventType::source_started) == MESourceStarted &&
              static_cast<MediaEventType>(media::EventType::source_stopped) == MESourceStopped &&
              static_cast<MediaEventType>(media::EventType::stream_started) == MEStreamStarted &&
              static_cast<MediaEventType>(media::EventType::stream_stopped) == MEStreamStopped &&
              static_cast<MediaEventType>(media::EventType::media_sample) == MEMediaSample);
// Attribute copying passes on the bare number, so the module's constant has to mean the same to
// the system.
static_assert(media::values::interlace_progressive == MFVideoInterlace_Progressive);

GUID to_guid(const media::Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  // The last eight bytes are an array on both sides and are copied as they stand, with no change
  // of byte order.
  std::memcpy(out.Data4, g.data4.data(), 8);
  return out;
}

media::Guid from_guid(const GUID& g) {
  media::Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

// Returns the COM object inside a HeldUnknown, or null for an empty pointer or another kind of
// object. No reference is added, so a caller that keeps the result must add one.
IUnknown* held_unknown(const std::shared_ptr<media::Unknown>& value) {
  auto* held = dynamic_cast<HeldUnknown*>(value.get());
  return held ? held->get() : nullptr;
}

// Makes an independent copy of the value, which the caller frees with PropVariantClear. The type
// tag is set only after the allocation succeeds, so on failure out is still VT_EMPTY and there is
// nothing to free.
HRESULT to_propvariant(const media::AttributeValue& value, PROPVARIANT* out) {
  PropVariantInit(out);
  if (const auto* v = std::get_if<std::uint32_t>(&value)) {
    out->vt = VT_UI4;
    out->ulVal = *v;
  } else if (const auto* v = std::get_if<std::uint64_t>(&value)) {
    out->vt = VT_UI8;
    out->uhVal.QuadPart = *v;
  } else if (const auto* v = std::get_if<double>(&value)) {
    out->vt = VT_R8;
    out->dblVal = *v;
  } else if (const auto* v = std::get_if<media::Guid>(&value)) {
    // PropVariantClear frees with CoTaskMemFree, so what it is to free has to come from
    // CoTaskMemAlloc. The same holds for the string and the byte array below.
    auto* g = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!g) return E_OUTOFMEMORY;
    *g = to_guid(*v);
    out->vt = VT_CLSID;
    out->puuid = g;
  } else if (const auto* v = std::get_if<std::u16string>(&value)) {
    // Room for the terminator is included. With the system's two-byte wchar_t, a string of 3
    // characters takes (3 + 1) * 2 = 8 bytes: 6 are copied and the terminator goes at index 3.
    const std::size_t bytes = (v->size() + 1) * sizeof(wchar_t);
    auto* s = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (!s) return E_OUTOFMEMORY;
    std::memcpy(s, v->data(), v->size() * sizeof(wchar_t));
    s[v->size()] = L'\0';
    out->vt = VT_LPWSTR;
    out->pwszVal = s;
  } else if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&value)) {
    // An empty array still asks for one byte, so that a null result can only mean that memory ran
    // out. cElems stays 0 all the same.
    auto* b = static_cast<BYTE*>(CoTaskMemAlloc(v->empty() ? 1 : v->size()));
    if (!b) return E_OUTOFMEMORY;
    if (!v->empty()) std::memcpy(b, v->data(), v->size());
    out->vt = VT_VECTOR | VT_UI1;
    out->caub.cElems = static_cast<ULONG>(v->size());
    out->caub.pElems = b;
  } else if (const auto* v = std::get_if<std::shared_ptr<media::Unknown>>(&value)) {
    IUnknown* p = held_unknown(*v);
    // The module's own objects have no COM pointer to offer. copy_into takes this code as a sign
    // to skip the item.
    if (!p) return MF_E_INVALIDTYPE;
    p->AddRef();
    out->vt = VT_UNKNOWN;
    out->punkVal = p;
  } else {
    return MF_E_INVALIDTYPE;
  }
  return S_OK;
}

// The reverse of to_propvariant for the same kinds of value. The contents are copied and value is
// left untouched, so clearing it remains the caller's job.
HRESULT from_propvariant(const PROPVARIANT& value, media::AttributeValue* out) {
  switch (value.vt) {
    case VT_UI4:
      *out = std::uint32_t{value.ulVal};
      return S_OK;
    case VT_UI8:
      *out = std::uint64_t{value.uhVal.QuadPart};
      return S_OK;
    case VT_R8:
      *out = value.dblVal;
      return S_OK;
    case VT_CLSID:
      if (!value.puuid) return E_POINTER;
      *out = from_guid(*value.puuid);
      return S_OK;
    case VT_LPWSTR: {
      if (!value.pwszVal) return E_POINTER;
      // Length is counted up to the first terminator. The cast below works because wchar_t and
      // char16_t are both 16 bits wide on this platform.
      const std::size_t n = std::wcslen(value.pwszVal);
      *out = std::u16string(reinterpret_cast<const char16_t*>(value.pwszVal), n);
      return S_OK;
    }
    case VT_VECTOR | VT_UI1: {
      // A null pointer is accepted only with a count of 0, which gives an empty vector.
      if (value.caub.cElems > 0 && !value.caub.pElems) return E_POINTER;
      *out = std::vector<std::uint8_t>(value.caub.pElems, value.caub.pElems + value.caub.cElems);
      return S_OK;
    }
    case VT_UNKNOWN:
      if (!value.punkVal) return E_POINTER;
      *out = std::shared_ptr<media::Unknown>(std::make_shared<HeldUnknown>(value.punkVal));
      return S_OK;
    default:
      return MF_E_INVALIDTYPE;
  }
}

// Adds to what the target already holds: a key present in both gets the new value and other keys
// stay. An error part way leaves the earlier items in place.
HRESULT copy_into(const media::Attributes& from, IMFAttributes* to) {
  if (!to) return E_POINTER;
  const std::uint32_t n = from.count();
  for (std::uint32_t i = 0; i < n; ++i) {
    media::Guid key;
    media::AttributeValue value;
    if (media::failed(from.get_item_by_index(i, &key, &value))) break;  // the store shrank meanwhile
    PROPVARIANT v;
    HRESULT r = to_propvariant(value, &v);
    // Our own objects have no place in the system's store; they stay ours.
    if (r == MF_E_INVALIDTYPE) continue;
    if (FAILED(r)) return r;
    r = to->SetItem(to_guid(key), v);
    // SetItem stores its own copy, so v is cleared before r is tested and neither outcome leaks
    // it.
    PropVariantClear(&v);
    if (FAILED(r)) return r;
  }
  return S_OK;
}

HRESULT copy_into(IMFAttributes* from, media::Attributes& to) {
  if (!from) return E_POINTER;
  UINT32 n = 0;
  if (HRESULT r = from->GetCount(&n); FAILED(r)) return r;
  for (UINT32 i = 0; i < n; ++i) {
    GUID key;
    PROPVARIANT v;
    PropVariantInit(&v);
    if (HRESULT r = from->GetItemByIndex(i, &key, &v); FAILED(r)) return r;
    media::AttributeValue value;
    const HRESULT r = from_propvariant(v, &value);
    // Cleared before the result is looked at, because the skip, the error exit and the normal path
    // all leave v behind.
    PropVariantClear(&v);
    if (r == MF_E_INVALIDTYPE) continue;  // a kind of value our stores do not hold
    if (FAILED(r)) return r;
    if (HRESULT s = to.set_item(from_guid(key), std::move(value)); FAILED(s)) return s;
  }
  return S_OK;
}

// The caller owns the returned type. *out is set only after the whole copy has succeeded, so a
// half-filled type is never handed out.
HRESULT to_media_type(const media::MediaType& type, IMFMediaType** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com<IMFMediaType> t;
  if (HRESULT r = MFCreateMediaType(&t.p); FAILED(r)) return r;
  if (HRESULT r = copy_into(type, t.p); FAILED(r)) return r;
  *out = t.p;
  t.p = nullptr;
  return S_OK;
}

std::shared_ptr<media::MediaType> from_media_type(IMFMediaType* type) {
  if (!type) return nullptr;
  auto out = std::make_shared<media::MediaType>();
  // Null stands for any failure here, and the reason is lost. ComSource::Start reports it as
  // MF_E_INVALIDTYPE.
  if (FAILED(copy_into(type, *out))) return nullptr;
  return out;
}

namespace {

// A system buffer seen as ours; its 2D view when the system's offers one.
class SystemBuffer final : public media::MediaBuffer, public media::Buffer2D {
 public:
  explicit SystemBuffer(IMFMediaBuffer* buffer) : buffer_(buffer) {
    buffer_->AddRef();
    // The 2D view is asked for once and its reference kept until destruction. A buffer without one
    // leaves two_d_ null and as_2d then returns null, which tells the caller to use the plain
    // lock.
    IMF2DBuffer2* two_d = nullptr;
    if (SUCCEEDED(buffer_->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(&two_d)))) two_d_ = two_d;
  }
  ~SystemBuffer() override {
    if (two_d_) two_d_->Release();
    buffer_->Release();
  }
  SystemBuffer(const SystemBuffer&) = delete;
  SystemBuffer& operator=(const SystemBuffer&) = delete;

  media::Hresult lock(std::uint8_t** data, std::uint32_t* max_length, std::uint32_t* current_length) override {
    DWORD max = 0, current = 0;
    BYTE* p = nullptr;
    const HRESULT r = buffer_->Lock(&p, &max, &current);
    if (FAILED(r)) return r;
    // The system call fills local variables, so callers may pass null for results they do not
    // need, and nothing is written on failure.
    if (data) *data = p;
    if (max_length) *max_length = max;
    if (current_length) *current_length = current;
    return S_OK;
  }
  media::Hresult unlock() override { return buffer_->Unlock(); }
  media::Hresult set_current_length(std::uint32_t length) override { return buffer_->SetCurrentLength(length); }
  std::uint32_t current_length() const override {
    DWORD n = 0;
    return SUCCEEDED(buffer_->GetCurrentLength(&n)) ? n : 0;
  }
  media::Buffer2D* as_2d() override { return two_d_ ? this : nullptr; }

  // Reached through as_2d, which gives out this interface only when two_d_ is set, so there is no
  // null test here.
  media::Hresult lock_2d_size(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* length) override {
    BYTE* line = nullptr;
    LONG p = 0;
    BYTE* start = nullptr;
    DWORD n = 0;
    const HRESULT r = two_d_->Lock2DSize(MF2DBuffer_LockFlags_Write, &line, &p, &start, &n);
    if (FAILED(r)) return r;
    // A bottom-up picture (negative pitch) is not what the stream composes.
    if (p <= 0 || line < start) {
      // The lock has already been taken at this point, and a caller that sees a failure will not
      // unlock, so it is undone here.
      two_d_->Unlock2D();
      return MF_E_INVALIDTYPE;
    }
    *scanline0 = line;
    *pitch = p;
    *length = n - static_cast<DWORD>(line - start);
    return S_OK;
  }
  media::Hresult unlock_2d() override { return two_d_->Unlock2D(); }

 private:
  IMFMediaBuffer* buffer_;
  IMF2DBuffer2* two_d_ = nullptr;
};

// A system sample seen as ours: its first buffer is the system's.
class SystemSample final : public media::Sample {
 public:
  explicit SystemSample(IMFSample* sample) : sample_(sample) { sample_->AddRef(); }
  ~SystemSample() override { sample_->Release(); }
  SystemSample(const SystemSample&) = delete;
  SystemSample& operator=(const SystemSample&) = delete;
  // No reference is added, so the pointer is good only while this wrapper lives, unless the caller
  // adds its own.
  IMFSample* get() const { return sample_; }

 private:
  IMFSample* sample_;
};

class SystemAllocator final : public media::SampleAllocator {
 public:
  explicit SystemAllocator(IMFVideoSampleAllocatorEx* allocator) : allocator_(allocator) { allocator_->AddRef(); }
  ~SystemAllocator() override { allocator_->Release(); }
  SystemAllocator(const SystemAllocator&) = delete;
  SystemAllocator& operator=(const SystemAllocator&) = delete;

  media::Hresult initialize(std::uint32_t initial_samples, std::uint32_t max_samples,
                            const media::Attributes* attributes, const media::MediaType& type) override {
    Com<IMFMediaType> t;
    if (HRESULT r = to_media_type(type, &t.p); FAILED(r)) return r;
    Com<IMFAttributes> a;
    // Attributes are optional. When there are none, a.p stays null and the system allocator is
    // given a null store.
    if (attributes) {
      if (HRESULT r = MFCreateAttributes(&a.p, attributes->count()); FAILED(r)) return r;
      if (HRESULT r = copy_into(*attributes, a.p); FAILED(r)) return r;
    }
    return allocator_->InitializeSampleAllocatorEx(initial_samples, max_samples, a.p, t.p);
  }
  media::Hresult uninitialize() override { return allocator_->UninitializeSampleAllocator(); }
  media::Hresult allocate_sample(std::shared_ptr<media::Sample>* sample) override {
    if (!sample) return E_POINTER;
    Com<IMFSample> s;
    if (HRESULT r = allocator_->AllocateSample(&s.p); FAILED(r)) return r;
    Com<IMFMediaBuffer> b;
    // Only the first buffer is wrapped, so the module sees one buffer for each sample.
    if (HRESULT r = s.p->GetBufferByIndex(0, &b.p); FAILED(r)) return r;
    // The wrapper keeps the system sample, so that to_system_sample can later return the same
    // object. The buffer added next writes directly into that sample's memory.
    auto ours = std::make_shared<SystemSample>(s.p);
    ours->add_buffer(std::make_shared<SystemBuffer>(b.p));
    *sample = std::move(ours);
    return S_OK;
  }

 private:
  IMFVideoSampleAllocatorEx* allocator_;
};

}  // namespace

std::shared_ptr<media::SampleAllocator> wrap_allocator(IMFVideoSampleAllocatorEx* allocator) {
  if (!allocator) return nullptr;
  return std::make_shared<SystemAllocator>(allocator);
}

std::shared_ptr<media::SampleAllocator> create_system_allocator() {
  Com<IMFVideoSampleAllocatorEx> a;
  // Failure to create the allocator is reported as null, without the system's code.
  if (FAILED(MFCreateVideoSampleAllocatorEx(IID_IMFVideoSampleAllocatorEx, reinterpret_cast<void**>(&a.p))))
    return nullptr;
  // The wrapper takes a reference of its own, separate from the one held by a.
  return wrap_allocator(a.p);
}

// Gives the system's form of a sample, with a reference that belongs to the caller. Attributes,
// time and duration are copied at the end for both kinds of sample, since the module keeps them on
// its own object.
HRESULT to_system_sample(const media::Sample& sample, IMFSample** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com<IMFSample> s;
  // Samples from a system allocator need no copy of the picture: the sample inside is handed out
  // with one more reference.
  if (const auto* system = dynamic_cast<const SystemSample*>(&sample)) {
    s.p = system->get();
    s.p->AddRef();
  } else {
    // One of our memory samples: its bytes go into a system buffer.
    std::shared_ptr<media::MediaBuffer> buffer;
    if (HRESULT r = sample.get_buffer_by_index(0, &buffer); FAILED(r)) return r;
    std::uint8_t* data = nullptr;
    std::uint32_t max = 0, length = 0;
    if (HRESULT r = buffer->lock(&data, &max, &length); FAILED(r)) return r;
    Com<IMFMediaBuffer> b;
    // Sized by the bytes in use, not by the capacity. A buffer that can hold 1000 bytes but has
    // 600 in use gives a system buffer of 600.
    HRESULT r = MFCreateMemoryBuffer(length, &b.p);
    BYTE* to = nullptr;
    if (SUCCEEDED(r)) r = b.p->Lock(&to, nullptr, nullptr);
    if (SUCCEEDED(r)) {
      if (length > 0) std::memcpy(to, data, length);
      b.p->Unlock();
      // A new memory buffer reports a current length of 0, so without this the receiver would find
      // no data in it.
      r = b.p->SetCurrentLength(length);
    }
    // The steps above record errors in r instead of returning, so that the source buffer is
    // unlocked on each path.
    buffer->unlock();
    if (FAILED(r)) return r;
    if (r = MFCreateSample(&s.p); FAILED(r)) return r;
    if (r = s.p->AddBuffer(b.p); FAILED(r)) return r;
  }
  if (HRESULT r = copy_into(static_cast<const media::Attributes&>(sample), s.p); FAILED(r)) return r;
  if (HRESULT r = s.p->SetSampleTime(sample.time()); FAILED(r)) return r;
  if (HRESULT r = s.p->SetSampleDuration(sample.duration()); FAILED(r)) return r;
  *out = s.p;
  s.p = nullptr;
  return S_OK;
}

}  // namespace velkrin::platform::win32::camera_com

#pragma once
// The crossings between the module's own media objects (platform/media_runtime.h)
// and the system's: GUIDs, attribute values, attribute stores, media types,
// samples and events. Nothing here keeps state; every function may be called
// from any thread. A value the other side cannot hold is refused
// (MF_E_INVALIDTYPE) rather than guessed at.
#include <mfapi.h>
#include <mfidl.h>

#include <memory>

#include "platform/media_runtime.h"

namespace velkrin::platform::win32::camera_com {

namespace media = velkrin::platform::media;

GUID to_guid(const media::Guid& g);
media::Guid from_guid(const GUID& g);

// A system object carried inside one of our stores or events: holds one
// reference for its life.
class HeldUnknown final : public media::Unknown {
 public:
  explicit HeldUnknown(IUnknown* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ~HeldUnknown() override {
    if (p_) p_->Release();
  }
  HeldUnknown(const HeldUnknown&) = delete;
  HeldUnknown& operator=(const HeldUnknown&) = delete;
  IUnknown* get() const { return p_; }

 private:
  IUnknown* p_;
};

// The system object behind one of ours, when there is one (no reference added).
IUnknown* held_unknown(const std::shared_ptr<media::Unknown>& value);

// PROPVARIANT ↔ attribute value. to_propvariant fills a cleared variant the
// caller owns (PropVariantClear); an object that is not a system one has no
// PROPVARIANT form (MF_E_INVALIDTYPE).
HRESULT to_propvariant(const media::AttributeValue& value, PROPVARIANT* out);
HRESULT from_propvariant(const PROPVARIANT& value, media::AttributeValue* out);

// Copies every item of `from` into `to` (items already in `to` stay).
HRESULT copy_into(const media::Attributes& from, IMFAttributes* to);
HRESULT copy_into(IMFAttributes* from, media::Attributes& to);

// A system media type with the items of ours, and ours from a system one.
HRESULT to_media_type(const media::MediaType& type, IMFMediaType** out);
std::shared_ptr<media::MediaType> from_media_type(IMFMediaType* type);

// A sample allocator of the system's (IMFVideoSampleAllocatorEx) seen as
// ours: its samples carry the system's buffers, so the stream composes
// straight into them.
std::shared_ptr<media::SampleAllocator> wrap_allocator(IMFVideoSampleAllocatorEx* allocator);
// A new allocator of the system's (MFCreateVideoSampleAllocatorEx), or none.
std::shared_ptr<media::SampleAllocator> create_system_allocator();

// The system sample for one of ours, with its time, duration and token: the
// system sample itself when ours came from a wrapped allocator, else a copy
// into a system memory buffer.
HRESULT to_system_sample(const media::Sample& sample, IMFSample** out);

}  // namespace velkrin::platform::win32::camera_com

/*
 * Presents the module's media source and its stream to the system as Media Foundation objects.
 * Calls go down to the module object and results are converted on the way back. Events take a
 * second path: forward_events empties the module's own queue into a system event queue, and
 * callers read from that one. The source owns one stream object, made when a source event carries
 * a module stream, and the stream points back without holding a reference. Both use one descriptor
 * cache, so they give out the same system descriptor while the module's descriptor stays the same.
 */
#include <mferror.h>
#include <propvarutil.h>

#include <vector>

#include "camera-module/com/com_objects.h"
#include "platform/win32/com_ptr.h"

namespace velkrin::platform::win32::camera_com {

// Turns a COM interface id into the module's own name for it, by searching a fixed table. An id
// that is not listed becomes Interface::other rather than an error, which leaves the refusal to
// the query_interface of the object asked.
cm::Interface interface_of(REFIID iid) {
  struct Entry {
    const IID* iid;
    cm::Interface name;
  };
  static const Entry kEntries[] = {
      {&IID_IUnknown, cm::Interface::unknown},
      {&IID_IClassFactory, cm::Interface::class_factory},
      {&IID_IMFActivate, cm::Interface::activate},
      {&IID_IMFAttributes, cm::Interface::attributes},
      {&IID_IMFMediaSource, cm::Interface::media_source},
      {&IID_IMFMediaSourceEx, cm::Interface::media_source_ex},
      {&IID_IMFMediaEventGenerator, cm::Interface::media_event_generator},
      {&IID_IMFMediaStream, cm::Interface::media_stream},
      {&kIidMediaStream2, cm::Interface::media_stream2},
      {&IID_IMFGetService, cm::Interface::get_service},
      {&kIidKsControl, cm::Interface::ks_control},
      {&kIidSampleAllocatorControl, cm::Interface::sample_allocator_control},
  };
  for (const auto& e : kEntries) {
    if (IsEqualGUID(iid, *e.iid)) return e.name;
  }
  return cm::Interface::other;
}

namespace {

// An event's value in the system's form; objects are given by `object_for`.
template <typename ObjectFor>
HRESULT event_value(const media::EventValue& value, ObjectFor&& object_for, PROPVARIANT* out) {
  // Starting from VT_EMPTY covers the events with nothing to show: those with no value, those with
  // a value of another kind, and those whose object_for succeeds but leaves p null.
  PropVariantInit(out);
  if (const auto* t = std::get_if<std::int64_t>(&value)) {
    out->vt = VT_I8;
    out->hVal.QuadPart = *t;
    return S_OK;
  }
  if (const auto* o = std::get_if<std::shared_ptr<media::Unknown>>(&value)) {
    IUnknown* p = nullptr;
    if (HRESULT r = object_for(*o, &p); FAILED(r)) return r;
    if (p) {
      out->vt = VT_UNKNOWN;
      out->punkVal = p;  // the reference object_for added
    }
  }
  return S_OK;
}

// Moves every queued event of a module object into `queue`, in order. An
// event whose value cannot be shown is passed on with its failure as status
// so that the camera service is not left waiting for it.
template <typename Module, typename ObjectFor>
void forward(Module& module, IMFMediaEventQueue* queue, ObjectFor&& object_for) {
  media::MediaEvent event;
  // One call takes events until get_event first fails, so several waiting events are moved in a
  // single pass.
  while (SUCCEEDED(module.get_event(true, &event))) {
    // Without a system queue the events are still taken out and dropped, so they do not pile up in
    // the module.
    if (!queue) continue;
    PROPVARIANT v;
    HRESULT status = event.status;
    // If a sample cannot be converted for lack of memory, for example, the event keeps its type
    // but goes out with an empty value and E_OUTOFMEMORY in place of event.status.
    if (HRESULT r = event_value(event.value, object_for, &v); FAILED(r)) {
      PropVariantClear(&v);
      PropVariantInit(&v);
      status = r;
    }
    queue->QueueEventParamVar(static_cast<MediaEventType>(event.type), GUID_NULL, status, &v);
    // The queued event holds its own copy of the value, so the reference that object_for added is
    // released here.
    PropVariantClear(&v);
  }
}

// Failure gives null, not an error, because the constructors that call this cannot return one. The
// event methods test for null and answer MF_E_SHUTDOWN.
IMFMediaEventQueue* new_queue() {
  IMFMediaEventQueue* q = nullptr;
  return SUCCEEDED(MFCreateEventQueue(&q)) ? q : nullptr;
}

}  // namespace

// ---- DescriptorCache

DescriptorCache::~DescriptorCache() { clear(); }

// Both fields are reset together, so the next get builds a new descriptor. References already
// given to callers stay valid, since only the cache's own is released.
void DescriptorCache::clear() {
  std::lock_guard lock(mutex_);
  if (system_) system_->Release();
  system_ = nullptr;
  ours_ = nullptr;
}

// Returns the system twin of a module descriptor, building it on first use or when another
// descriptor is passed. Callers thus share one object, and a media type made current on it is seen
// by all who hold it.
HRESULT DescriptorCache::get(const std::shared_ptr<media::StreamDescriptor>& ours, IMFStreamDescriptor** out) {
  if (!ours || !out) return E_POINTER;
  std::lock_guard lock(mutex_);
  // ours_ serves only for this comparison and is never followed as a pointer.
  if (ours_ != ours.get() || !system_) {
    const auto handler = ours->handler();
    std::shared_ptr<media::MediaType> current;
    handler->get_current_type(&current);
    std::vector<IMFMediaType*> types;
    DWORD current_index = 0;
    HRESULT r = S_OK;
    // A failure ends the loop through r. The types gathered so far stay in the vector, to be
    // released further down.
    for (std::uint32_t i = 0; i < handler->type_count() && SUCCEEDED(r); ++i) {
      std::shared_ptr<media::MediaType> type;
      r = handler->get_type_by_index(i, &type);
      IMFMediaType* t = nullptr;
      if (SUCCEEDED(r)) r = to_media_type(*type, &t);
      if (SUCCEEDED(r)) types.push_back(t);
      // Notes the position of the current type, because the system's handler needs the converted
      // copy and not the module's object. If the second of three types is current, current_index
      // becomes 1. With no match it stays 0, the first type.
      if (type == current) current_index = i;
    }
    Com<IMFStreamDescriptor> sd;
    if (SUCCEEDED(r)) {
      r = MFCreateStreamDescriptor(ours->stream_id(), static_cast<DWORD>(types.size()), types.data(), &sd.p);
    }
    if (SUCCEEDED(r)) r = copy_into(*ours, sd.p);
    Com<IMFMediaTypeHandler> h;
    if (SUCCEEDED(r)) r = sd.p->GetMediaTypeHandler(&h.p);
    // The bounds test matters for a descriptor without types, where types is empty and index 0
    // would be out of range.
    if (SUCCEEDED(r) && current_index < types.size()) r = h.p->SetCurrentMediaType(types[current_index]);
    // Runs on success and failure alike. The stream descriptor holds its own references to the
    // types, and this comes after SetCurrentMediaType, the last use of the vector.
    for (auto* t : types) t->Release();
    // Leaving before the fields change keeps the earlier pair of system_ and ours_ matched after a
    // failure.
    if (FAILED(r)) return r;
    if (system_) system_->Release();
    system_ = sd.p;
    sd.p = nullptr;
    ours_ = ours.get();
  }
  system_->AddRef();
  *out = system_;
  return S_OK;
}

// ---- ComAttributes

HRESULT ComAttributes::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMFAttributes)) {
    *object = static_cast<IMFAttributes*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG ComAttributes::Release() {
  const ULONG n = refs_.drop();
  if (n == 0) delete this;
  return n;
}

// ---- ComStream

ComStream::ComStream(std::shared_ptr<cm::MediaStream> stream, ComSource* source,
                     std::shared_ptr<DescriptorCache> descriptors)
    : stream_(std::move(stream)), descriptors_(std::move(descriptors)), queue_(new_queue()), source_(source) {}

ComStream::~ComStream() {
  if (queue_) queue_->Release();
}

ULONG ComStream::Release() {
  const ULONG n = refs_.drop();
  if (n == 0) delete this;
  return n;
}

HRESULT ComStream::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const cm::Interface name = interface_of(iid);
  if (HRESULT r = stream_->query_interface(name); FAILED(r)) return r;
  // IKsControl is not a base of IMFMediaStream2, so it needs its own cast. The other accepted
  // interfaces, among them IMFMediaStream, IMFMediaEventGenerator and IUnknown, are reached
  // through the IMFMediaStream2 pointer.
  if (name == cm::Interface::ks_control) {
    *object = static_cast<IKsControl*>(this);
  } else {
    *object = static_cast<IMFMediaStream2*>(this);
  }
  AddRef();
  return S_OK;
}

void ComStream::forward_events() {
  // Taking an event and queueing it must be one step. Otherwise two threads could each take one
  // and queue them in the opposite order.
  std::lock_guard lock(forward_mutex_);
  forward(*stream_, queue_, [](const std::shared_ptr<media::Unknown>& o, IUnknown** out) -> HRESULT {
    auto sample = std::dynamic_pointer_cast<media::Sample>(o);
    // An object that is not a sample leaves *out null, so the event is passed on with an empty
    // value.
    if (!sample) return S_OK;
    IMFSample* s = nullptr;
    if (HRESULT r = to_system_sample(*sample, &s); FAILED(r)) return r;
    *out = s;
    return S_OK;
  });
}

void ComStream::shut_down_queue() {
  if (queue_) queue_->Shutdown();
}

// Called by ComSource when it is destroyed or changes to another stream. source_ carries no
// reference, since source and stream would otherwise keep each other alive, so it must be cleared
// before it dangles.
void ComStream::forget_source() {
  std::lock_guard lock(source_mutex_);
  source_ = nullptr;
}

HRESULT ComStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
  // Events raised inside the module reach the system queue only through this step, so it comes
  // before the caller waits on that queue.
  forward_events();
  return queue_ ? queue_->GetEvent(flags, event) : MF_E_SHUTDOWN;
}

HRESULT ComStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  forward_events();
  return queue_ ? queue_->BeginGetEvent(callback, state) : MF_E_SHUTDOWN;
}

HRESULT ComStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  // Nothing is forwarded here, because the result already belongs to an event that BeginGetEvent's
  // wait has picked up.
  return queue_ ? queue_->EndGetEvent(result, event) : MF_E_SHUTDOWN;
}

HRESULT ComStream::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) {
  // An event from outside goes straight into the system queue and does not pass through the
  // module's.
  return queue_ ? queue_->QueueEventParamVar(type, extended, status, value) : MF_E_SHUTDOWN;
}

HRESULT ComStream::GetMediaSource(IMFMediaSource** source) {
  if (!source) return E_POINTER;
  *source = nullptr;
  std::shared_ptr<cm::MediaSource> ours;
  if (HRESULT r = stream_->get_media_source(&ours); FAILED(r)) return r;
  std::lock_guard lock(source_mutex_);
  // Fails once the COM source has let go of this stream, or when it stands for a different module
  // source than the one the stream belongs to.
  if (!source_ || source_->module_source() != ours) return MF_E_SHUTDOWN;
  return source_->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(source));
}

HRESULT ComStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  std::shared_ptr<media::StreamDescriptor> ours;
  if (HRESULT r = stream_->get_stream_descriptor(&ours); FAILED(r)) return r;
  return descriptors_->get(ours, descriptor);
}

HRESULT ComStream::RequestSample(IUnknown* token) {
  std::shared_ptr<media::Unknown> held;
  // The wrapper lets a COM token travel through the module as a media::Unknown. held_unknown takes
  // the pointer out again when attributes are copied to a system sample.
  if (token) held = std::make_shared<HeldUnknown>(token);
  const HRESULT r = stream_->request_sample(std::move(held));
  // Forwarding at once lets a caller already waiting in BeginGetEvent hear of the new events
  // without making another call. It is done on failure too, since the module may have queued
  // something before failing.
  forward_events();
  return r;
}

HRESULT ComStream::SetStreamState(MF_STREAM_STATE state) {
  const HRESULT r = stream_->set_stream_state(static_cast<cm::StreamState>(state));
  forward_events();
  return r;
}

HRESULT ComStream::GetStreamState(MF_STREAM_STATE* state) {
  if (!state) return E_POINTER;
  cm::StreamState s{};
  if (HRESULT r = stream_->get_stream_state(&s); FAILED(r)) return r;
  *state = static_cast<MF_STREAM_STATE>(s);
  return S_OK;
}

// ---- ComSource

ComSource::ComSource(std::shared_ptr<cm::MediaSource> source) : source_(std::move(source)), queue_(new_queue()) {}

ComSource::~ComSource() {
  std::lock_guard lock(stream_mutex_);
  // The stream may outlive this object through references held by clients, so its back pointer is
  // cleared before the source's reference is dropped.
  if (stream_) {
    stream_->forget_source();
    stream_->Release();
  }
  if (queue_) queue_->Release();
}

ULONG ComSource::Release() {
  const ULONG n = refs_.drop();
  if (n == 0) delete this;
  return n;
}

HRESULT ComSource::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const cm::Interface name = interface_of(iid);
  if (HRESULT r = source_->query_interface(name); FAILED(r)) return r;
  // The three interfaces named here are separate bases and need their own casts. The default
  // serves IMFMediaSource, IMFMediaEventGenerator and IUnknown as well, since IMFMediaSourceEx
  // derives from them.
  switch (name) {
    case cm::Interface::get_service:
      *object = static_cast<IMFGetService*>(this);
      break;
    case cm::Interface::ks_control:
      *object = static_cast<IKsControl*>(this);
      break;
    case cm::Interface::sample_allocator_control:
      *object = static_cast<IMFSampleAllocatorControl*>(this);
      break;
    default:
      *object = static_cast<IMFMediaSourceEx*>(this);
      break;
  }
  AddRef();
  return S_OK;
}

// Returns the one COM object for a module stream, replacing the old one when the module stream
// differs. The returned pointer carries no added reference, so the caller must AddRef it to keep
// it.
ComStream* ComSource::stream_object(const std::shared_ptr<cm::MediaStream>& stream) {
  std::lock_guard lock(stream_mutex_);
  if (!stream_ || stream_->module_stream() != stream) {
    if (stream_) {
      stream_->forget_source();
      stream_->Release();
    }
    stream_ = new ComStream(stream, this, descriptors_);
  }
  return stream_;
}

void ComSource::forward_events() {
  {
    std::lock_guard lock(forward_mutex_);
    // The source's events go first, because this pass may create the stream object whose own
    // events are moved below.
    forward(*source_, queue_, [this](const std::shared_ptr<media::Unknown>& o, IUnknown** out) -> HRESULT {
      auto stream = std::dynamic_pointer_cast<cm::MediaStream>(o);
      if (!stream) return S_OK;
      ComStream* s = stream_object(stream);
      s->AddRef();
      *out = static_cast<IMFMediaStream2*>(s);
      return S_OK;
    });
  }
  ComStream* stream = nullptr;
  {
    std::lock_guard lock(stream_mutex_);
    stream = stream_;
    // The extra reference keeps the stream alive after stream_mutex_ is released, so its events
    // are forwarded without holding that lock.
    if (stream) stream->AddRef();
  }
  if (stream) {
    stream->forward_events();
    stream->Release();
  }
}

HRESULT ComSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
  forward_events();
  return queue_ ? queue_->GetEvent(flags, event) : MF_E_SHUTDOWN;
}

HRESULT ComSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  forward_events();
  return queue_ ? queue_->BeginGetEvent(callback, state) : MF_E_SHUTDOWN;
}

HRESULT ComSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  return queue_ ? queue_->EndGetEvent(result, event) : MF_E_SHUTDOWN;
}

HRESULT ComSource::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) {
  return queue_ ? queue_->QueueEventParamVar(type, extended, status, value) : MF_E_SHUTDOWN;
}

HRESULT ComSource::GetCharacteristics(DWORD* characteristics) {
  if (!characteristics) return E_POINTER;
  std::uint32_t c = 0;
  if (HRESULT r = source_->get_characteristics(&c); FAILED(r)) return r;
  *characteristics = c;
  return S_OK;
}

HRESULT ComSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  std::shared_ptr<media::PresentationDescriptor> ours;
  if (HRESULT r = source_->create_presentation_descriptor(&ours); FAILED(r)) return r;
  bool selected = false;
  std::shared_ptr<media::StreamDescriptor> stream;
  // Only the first stream is presented, which is why the system descriptor below is made with a
  // count of 1.
  if (HRESULT r = ours->get_stream_by_index(0, &selected, &stream); FAILED(r)) return r;
  Com<IMFStreamDescriptor> sd;
  if (HRESULT r = descriptors_->get(stream, &sd.p); FAILED(r)) return r;
  Com<IMFPresentationDescriptor> pd;
  if (HRESULT r = MFCreatePresentationDescriptor(1, &sd.p, &pd.p); FAILED(r)) return r;
  // The module's selection is set explicitly either way, so the result does not depend on how the
  // system initialises a new descriptor.
  if (HRESULT r = selected ? pd.p->SelectStream(0) : pd.p->DeselectStream(0); FAILED(r)) return r;
  *descriptor = pd.p;
  pd.p = nullptr;
  return S_OK;
}

HRESULT ComSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                         const PROPVARIANT* start_position) {
  if (!descriptor || !start_position) return E_INVALIDARG;
  // The module reads the first stream's selection and the type the camera
  // service made current on it.
  BOOL selected = FALSE;
  Com<IMFStreamDescriptor> sd;
  if (HRESULT r = descriptor->GetStreamDescriptorByIndex(0, &selected, &sd.p); FAILED(r)) return r;
  Com<IMFMediaTypeHandler> handler;
  if (HRESULT r = sd.p->GetMediaTypeHandler(&handler.p); FAILED(r)) return r;
  Com<IMFMediaType> current;
  if (HRESULT r = handler.p->GetCurrentMediaType(&current.p); FAILED(r)) return r;
  auto type = from_media_type(current.p);
  if (!type) return MF_E_INVALIDTYPE;
  // The module gets a small descriptor of its own, with stream id 0 and the chosen type as its
  // only one. The type must also be made current, since being in the list does not say that it was
  // chosen.
  auto stream = std::make_shared<media::StreamDescriptor>(0, std::vector{type});
  stream->handler()->set_current_type(type);
  media::PresentationDescriptor ours({stream});
  if (selected) ours.select_stream(0);

  media::Guid format;
  if (time_format) format = from_guid(*time_format);
  media::EventValue position;
  // Only VT_I8 carries a position, so an hVal of 0 arrives as the 64-bit integer 0. With another
  // kind, such as VT_EMPTY, position keeps its default value.
  if (start_position->vt == VT_I8) position = std::int64_t{start_position->hVal.QuadPart};
  const HRESULT r = source_->start(&ours, time_format ? &format : nullptr, &position);
  forward_events();
  return r;
}

HRESULT ComSource::Stop() {
  const HRESULT r = source_->stop();
  forward_events();
  return r;
}

HRESULT ComSource::Shutdown() {
  const HRESULT r = source_->shutdown();
  // The module's last events must be moved before the queues close, because a system queue accepts
  // none after its Shutdown.
  forward_events();
  if (queue_) queue_->Shutdown();
  {
    std::lock_guard lock(stream_mutex_);
    if (stream_) stream_->shut_down_queue();
  }
  // Dropping the descriptor also releases the media types it holds. A later get would build a new
  // one.
  descriptors_->clear();
  return r;
}

HRESULT ComSource::GetSourceAttributes(IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::shared_ptr<media::Attributes> ours;
  if (HRESULT r = source_->get_source_attributes(&ours); FAILED(r)) return r;
  *attributes = new ComAttributes(std::move(ours));
  return S_OK;
}

HRESULT ComSource::GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::shared_ptr<media::Attributes> ours;
  if (HRESULT r = source_->get_stream_attributes(stream_id, &ours); FAILED(r)) return r;
  *attributes = new ComAttributes(std::move(ours));
  return S_OK;
}

HRESULT ComSource::GetService(REFGUID, REFIID, LPVOID* object) {
  if (object) *object = nullptr;
  return source_->get_service();
}

HRESULT ComSource::SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) {
  std::shared_ptr<media::Unknown> ours;
  // ours stays null both when no allocator is given and when the object lacks
  // IMFVideoSampleAllocatorEx. The module receives null in either case and its answer is returned.
  if (allocator) {
    Com<IMFVideoSampleAllocatorEx> a;
    if (SUCCEEDED(allocator->QueryInterface(IID_IMFVideoSampleAllocatorEx, reinterpret_cast<void**>(&a.p)))) {
      ours = wrap_allocator(a.p);
    }
  }
  return source_->set_default_allocator(output_stream_id, ours);
}

HRESULT ComSource::GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id, MFSampleAllocatorUsage* usage) {
  std::uint32_t in = 0, u = 0;
  if (HRESULT r = source_->get_allocator_usage(output_stream_id, input_stream_id ? &in : nullptr, usage ? &u : nullptr);
      FAILED(r))
    return r;
  *input_stream_id = in;
  *usage = static_cast<MFSampleAllocatorUsage>(u);
  return S_OK;
}

}  // namespace velkrin::platform::win32::camera_com

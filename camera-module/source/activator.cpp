/*
 * Leads from a class id to a media source in three steps: dll_get_class_object checks the class id
 * and interface, the factory makes an Activator, and activate_object builds a MediaSource when
 * first needed and hands out that same one afterwards. Shutting down or detaching empties the
 * activator, and the next activation builds a new source.
 */
#include "camera-module/source/activator.h"

namespace velkrin::camera_module {

namespace media = platform::media;
namespace hr = platform::media::hr;
using Hresult = platform::media::Hresult;

Activator::Activator(MediaSource::Options options)
    : options_(std::move(options)), attributes_(std::make_shared<media::Attributes>(1)) {}

Activator::~Activator() {
  // The last reference drops the source without shutting it down: the
  // camera service may still hold it.
  std::lock_guard lock(mutex_);
  source_.reset();
}

media::Hresult Activator::query_interface(Interface iid) const {
  switch (iid) {
    case Interface::unknown:
    case Interface::activate:
    case Interface::attributes:
      return hr::ok;
    default:
      return hr::e_nointerface;
  }
}

media::Hresult Activator::activate_object(Interface iid, std::shared_ptr<MediaSource>* source) {
  if (!source) return hr::e_pointer;
  std::lock_guard lock(mutex_);
  // The mutex stays held through creation and init, so two callers at once can't build two
  // sources. A failed init leaves source_ null and the next call tries again.
  if (!source_) {
    auto created = std::make_shared<MediaSource>(options_);
    if (Hresult r = created->init_media_source(); media::failed(r)) return r;
    source_ = std::move(created);
  }
  // A refused interface keeps source_, so a later call with a supported one gets the source
  // already built.
  if (Hresult r = source_->query_interface(iid); media::failed(r)) {
    source->reset();
    return r;
  }
  *source = source_;
  return hr::ok;
}

media::Hresult Activator::shutdown_object() {
  std::lock_guard lock(mutex_);
  if (source_) {
    source_->shutdown();
    source_.reset();
  }
  return hr::ok;
}

// Unlike shutdown_object, this leaves the source usable for whoever still holds it.
media::Hresult Activator::detach_object() {
  std::lock_guard lock(mutex_);
  source_.reset();
  return hr::ok;
}

namespace factory {

media::Hresult query_interface(Interface iid) {
  return iid == Interface::unknown || iid == Interface::class_factory ? hr::ok : hr::e_nointerface;
}

media::Hresult create_instance(bool outer, Interface iid, std::shared_ptr<Activator>* result,
                               MediaSource::Options options) {
  if (outer) return hr::class_e_noaggregation;
  // The creation reference is this local: an activator not handed out ends here.
  auto activator = std::make_shared<Activator>(std::move(options));
  if (!result) return hr::e_pointer;
  if (Hresult r = activator->query_interface(iid); media::failed(r)) {
    result->reset();
    return r;
  }
  *result = std::move(activator);
  return hr::ok;
}

media::Hresult lock_server(bool lock) {
  if (lock) {
    module_counts().server_locks.fetch_add(1);
  } else {
    // An unlock without a lock is ignored rather than left to pin the module.
    auto& locks = module_counts().server_locks;
    // A failed exchange reloads held, so the test for zero is repeated on the current count. With
    // one lock and two unlocks racing, one takes 1 to 0 and the other reloads 0 and stops.
    auto held = locks.load();
    while (held > 0 && !locks.compare_exchange_weak(held, held - 1)) {
    }
  }
  return hr::ok;
}

}  // namespace factory

media::Hresult dll_get_class_object(const media::Guid& clsid, Interface iid, bool* result) {
  if (clsid != kCameraClassId) return hr::class_e_classnotavailable;
  if (!result) return hr::e_pointer;
  const Hresult r = factory::query_interface(iid);
  *result = media::succeeded(r);
  return r;
}

}  // namespace velkrin::camera_module

/*
 * Keeps input batches in memory instead of sending them, and turns a batch into JSON text. send
 * copies and stamps a batch, then under one lock checks the block flag, appends the batch and
 * picks up the listener, which it runs after unlocking. The setters change state that later calls
 * read under the same mutex. The JSON function works on a batch alone and needs no device.
 */
#include <chrono>

#include "platform/input.h"

namespace velkrin::platform {

bool RecordingInput::send(std::span<const InputRecord> batch) {
  // Answered before the block flag is read, so an empty batch succeeds even while blocked, and no
  // listener hears of it.
  if (batch.empty()) return true;
  RecordedBatch kept;
  // Taken before the lock, so batches sent from several threads at once may be stored in another
  // order than their stamps.
  kept.stamp_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  kept.records.assign(batch.begin(), batch.end());
  std::shared_ptr<const std::function<void(const RecordedBatch&)>> listener;
  {
    std::lock_guard lock(mutex_);
    if (blocked_) return false;
    batches_.push_back(kept);
    // Sharing ownership keeps the function alive through the call below, even if on_batch replaces
    // it meanwhile.
    listener = listener_;
  }
  // The pointer is null until on_batch is first called, and the function is empty if on_batch was
  // given none. With the lock released, a listener may call back into this device.
  if (listener && *listener) (*listener)(kept);
  return true;
}

std::optional<ScreenPoint> RecordingInput::cursor() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

VirtualScreen RecordingInput::virtual_screen() {
  std::lock_guard lock(mutex_);
  return screen_;
}

bool RecordingInput::is_secure_desktop() {
  std::lock_guard lock(mutex_);
  return secure_;
}

void RecordingInput::set_cursor(std::optional<ScreenPoint> p) {
  std::lock_guard lock(mutex_);
  cursor_ = p;
}

void RecordingInput::set_screen(VirtualScreen s) {
  std::lock_guard lock(mutex_);
  screen_ = s;
}

void RecordingInput::set_blocked(bool blocked) {
  std::lock_guard lock(mutex_);
  blocked_ = blocked;
}

void RecordingInput::set_secure(bool secure) {
  std::lock_guard lock(mutex_);
  secure_ = secure;
}

void RecordingInput::on_batch(std::function<void(const RecordedBatch&)> listener) {
  auto shared = std::make_shared<const std::function<void(const RecordedBatch&)>>(std::move(listener));
  std::lock_guard lock(mutex_);
  listener_ = std::move(shared);
}

std::vector<RecordedBatch> RecordingInput::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

void RecordingInput::clear() {
  std::lock_guard lock(mutex_);
  batches_.clear();
}

std::string recorded_batch_json(const RecordedBatch& batch) {
  std::string out = "{\"t\":" + std::to_string(batch.stamp_ns) + ",\"records\":[";
  bool first = true;
  for (const auto& r : batch.records) {
    // The comma goes before every record but the first, so an empty batch gives "records":[].
    if (!first) out += ',';
    first = false;
    if (r.kind == InputRecord::Kind::mouse) {
      out += "{\"type\":\"mouse\",\"dx\":" + std::to_string(r.dx) + ",\"dy\":" + std::to_string(r.dy) +
             ",\"data\":" + std::to_string(r.mouse_data);
    } else {
      out += "{\"type\":\"key\",\"vk\":" + std::to_string(r.vk) + ",\"scan\":" + std::to_string(r.scan);
    }
    out += ",\"flags\":" + std::to_string(r.flags) + ",\"time\":" + std::to_string(r.time) +
           ",\"extra\":" + std::to_string(r.extra) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace velkrin::platform

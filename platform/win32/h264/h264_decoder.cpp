// The system's H.264 decoder: the Media Foundation transform registered for
// H.264 to NV12, driven synchronously in low-latency mode.
#include "platform/h264_decoder.h"

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>

#include <cstring>
#include <utility>

namespace velkrin::platform {
namespace {

// Owns one COM reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Without the self check, reset() would drop the very reference being moved.
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // The pointer is cleared before Release runs, so a later reset() or the destructor finds null
  // and cannot release twice.
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For calls that return an interface through a T**. The old reference goes first, so refilling
  // the same ComPtr does not leak it.
  T** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM is entered once per thread that touches a decoder (the multithreaded
// apartment; a thread already in another apartment keeps it).
void enter_com() {
  // Built on a thread's first call and destroyed when that thread ends. S_FALSE from a repeated
  // entry counts as success and is balanced too; a refused apartment change is a failure code and
  // must not be balanced.
  thread_local struct Com {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~Com() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } com;
  (void)com;
}

class MediaFoundationDecoder final : public H264Decoder {
 public:
  explicit MediaFoundationDecoder(ComPtr<IMFTransform> mft) : mft_(std::move(mft)) {}
  // The picture is unlocked and the transform released while Media Foundation is still running;
  // MFShutdown pairs with the MFStartup in create_h264_decoder.
  ~MediaFoundationDecoder() override {
    unlock_picture();
    mft_.reset();
    MFShutdown();
  }

  // Needed before the first picture, since creation sets only the input type, and again after each
  // stream_change. Walks the transform's offers in its own order until one is NV12; the index
  // running past the last offer makes GetOutputAvailableType fail, which is how the endless loop
  // stops.
  std::optional<DecoderOutputFormat> select_nv12_output() override {
    enter_com();
    unlock_picture();
    for (DWORD i = 0;; ++i) {
      ComPtr<IMFMediaType> type;
      if (FAILED(mft_->GetOutputAvailableType(0, i, type.out()))) return std::nullopt;
      GUID subtype{};
      if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) continue;
      if (FAILED(mft_->SetOutputType(0, type.get(), 0))) return std::nullopt;
      return describe(type.get());
    }
  }

  // Copies the unit into a fresh sample, so the caller's bytes are free again on return. After
  // not_accepting the unit was not taken: pull output with process_output, then offer the same
  // unit again.
  DecoderInputResult process_input(std::span<const std::uint8_t> access_unit, bool key_frame,
                                   std::int64_t sample_time) override {
    enter_com();
    if (access_unit.empty() || access_unit.size() > MAXDWORD) return DecoderInputResult::failed;
    const auto size = static_cast<DWORD>(access_unit.size());
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(MFCreateMemoryBuffer(size, buffer.out()))) return DecoderInputResult::failed;
    BYTE* data = nullptr;
    if (FAILED(buffer->Lock(&data, nullptr, nullptr))) return DecoderInputResult::failed;
    std::memcpy(data, access_unit.data(), size);
    buffer->Unlock();
    // A new memory buffer has a current length of zero; without this the decoder would see no
    // data.
    buffer->SetCurrentLength(size);
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateSample(sample.out())) || FAILED(sample->AddBuffer(buffer.get()))) {
      return DecoderInputResult::failed;
    }
    sample->SetSampleTime(sample_time);
    if (key_frame) sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
    const HRESULT hr = mft_->ProcessInput(0, sample.get(), 0);
    if (hr == MF_E_NOTACCEPTING) return DecoderInputResult::not_accepting;
    return SUCCEEDED(hr) ? DecoderInputResult::accepted : DecoderInputResult::failed;
  }

  // On success the span points into the decoder's locked buffer, not a copy. It stays valid until
  // the next process_output or select_nv12_output, or until the decoder is destroyed. For other
  // results the span is left untouched.
  DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) override {
    enter_com();
    unlock_picture();
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(mft_->GetOutputStreamInfo(0, &info))) return DecoderOutputResult::failed;
    // Either the decoder hands out its own samples, or it fills ours; ours
    // is kept for the next picture.
    const bool provides = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // Reallocated only when the required size grows: after a 100000-byte buffer, a need for 80000
    // reuses it.
    if (!provides && (!own_sample_ || own_size_ < info.cbSize)) {
      own_sample_.reset();
      ComPtr<IMFMediaBuffer> buffer;
      if (FAILED(MFCreateMemoryBuffer(info.cbSize, buffer.out())) || FAILED(MFCreateSample(own_sample_.out())) ||
          FAILED(own_sample_->AddBuffer(buffer.get()))) {
        own_sample_.reset();
        return DecoderOutputResult::failed;
      }
      own_size_ = info.cbSize;
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = provides ? nullptr : own_sample_.get();
    DWORD status = 0;
    const HRESULT hr = mft_->ProcessOutput(0, 1, &out, &status);
    // Events handed back belong to the caller, even when the call failed.
    if (out.pEvents != nullptr) out.pEvents->Release();
    ComPtr<IMFSample> given;
    // Takes over the decoder's reference at once, so the early returns below release it too.
    if (provides && out.pSample != nullptr) *given.out() = out.pSample;
    // This and the stream change are failure codes as well, so both must be tested before the
    // general FAILED check.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return DecoderOutputResult::need_more_input;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) return DecoderOutputResult::stream_change;
    if (FAILED(hr) || out.pSample == nullptr) return DecoderOutputResult::failed;

    IMFSample* sample = provides ? given.get() : own_sample_.get();
    if (FAILED(sample->ConvertToContiguousBuffer(locked_.out()))) return DecoderOutputResult::failed;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(locked_->Lock(&data, nullptr, &length))) {
      // A non-null locked_ means "locked" to unlock_picture, so a buffer whose Lock failed must
      // not stay there.
      locked_.reset();
      return DecoderOutputResult::failed;
    }
    picture = std::span<const std::uint8_t>(data, length);
    return DecoderOutputResult::picture;
  }

 private:
  // The picture's buffer stays locked while the caller views it.
  void unlock_picture() {
    if (locked_) {
      locked_->Unlock();
      locked_.reset();
    }
  }

  // Width and height are the visible picture (the display aperture where
  // the decoder gives one); the stride is the padded row of the buffer.
  static DecoderOutputFormat describe(IMFMediaType* type) {
    // Example: a frame size of 208x128 with an aperture of 200x120 and no stride gives width 200,
    // height 120 and stride 208. With no aperture the width stays 208, equal to the stride, which
    // is then reported as 0.
    DecoderOutputFormat format;
    UINT64 packed = 0;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &packed))) {
      format.width = static_cast<std::uint32_t>(packed >> 32);
      format.height = static_cast<std::uint32_t>(packed & 0xFFFFFFFFu);
    }
    // Saved before the aperture narrows the width, because rows in the buffer are laid out by the
    // coded width.
    const std::uint32_t coded_width = format.width;
    MFVideoArea area{};
    UINT32 area_size = 0;
    if (SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<UINT8*>(&area), sizeof area,
                                &area_size)) &&
        area_size == sizeof area && area.Area.cx > 0 && area.Area.cy > 0) {
      format.width = static_cast<std::uint32_t>(area.Area.cx);
      format.height = static_cast<std::uint32_t>(area.Area.cy);
    }
    UINT32 stride = 0;
    // The attribute holds a signed number in an unsigned field; a negative or zero stride falls
    // back to the coded width.
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) && static_cast<INT32>(stride) > 0) {
      format.stride = stride;
    } else {
      format.stride = coded_width;
    }
    if (format.stride == format.width) format.stride = 0;
    return format;
  }

  ComPtr<IMFTransform> mft_;
  ComPtr<IMFSample> own_sample_;
  // Capacity in bytes of own_sample_'s buffer; meaningful only while own_sample_ is set.
  DWORD own_size_ = 0;
  ComPtr<IMFMediaBuffer> locked_;
};

// The first synchronous decoder the system registers for H.264 in and NV12 out.
ComPtr<IMFTransform> find_decoder() {
  ComPtr<IMFTransform> mft;
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_H264};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_NV12};
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                       &output, &found, &count))) {
    return mft;
  }
  for (UINT32 i = 0; i < count; ++i) {
    // If one activation fails, mft stays empty and the next candidate is tried. Every entry is
    // released either way, and the array itself is freed separately below.
    if (!mft) found[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(mft.out()));
    found[i]->Release();
  }
  CoTaskMemFree(found);
  return mft;
}

}  // namespace

// Once MFStartup has succeeded, each failure path calls MFShutdown itself; on success that duty
// passes to the decoder's destructor.
std::unique_ptr<H264Decoder> create_h264_decoder() {
  enter_com();
  if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET))) return nullptr;
  ComPtr<IMFTransform> mft = find_decoder();
  if (!mft) {
    MFShutdown();
    return nullptr;
  }
  ComPtr<IMFAttributes> attributes;
  // Low latency is a request only: a transform without attributes is still used.
  if (SUCCEEDED(mft->GetAttributes(attributes.out())) && attributes) {
    attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
  }
  ComPtr<IMFMediaType> in;
  if (FAILED(MFCreateMediaType(in.out())) || FAILED(in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
      FAILED(in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)) || FAILED(mft->SetInputType(0, in.get(), 0))) {
    mft.reset();
    MFShutdown();
    return nullptr;
  }
  mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  return std::make_unique<MediaFoundationDecoder>(std::move(mft));
}

}  // namespace velkrin::platform

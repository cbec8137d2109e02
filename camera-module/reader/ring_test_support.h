#pragma once
// Test support: a section opened as the camera module opens it, and a small
// writer of records written here from the section layout alone (not the
// main program's writer), so reader tests check the contract from the other
// side and can also leave a record half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "camera-module/section/vcam_section.h"
#include "camera-shared/section_layout.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/testing/eventually.h"

namespace velkrin::camera_module::testing_support {

using namespace camera_shared;

class RingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "velkrin-vcam-test-" + std::to_string(platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::remove_shared_memory(name_);
  }
  void TearDown() override {
    section_.reset();
    (void)platform::remove_shared_memory(name_);
  }

  VcamSection& open() {
    section_ = open_vcam_section(name_);
    EXPECT_TRUE(section_.has_value());
    return *section_;
  }
  VirtualCameraHeader& header() { return section_->header(); }
  std::uint8_t* ring() { return section_->ring(); }
  const std::string& name() const { return name_; }

  // Writes one record at write_pos (wrapping when it does not fit) without
  // publishing it; returns its logical position.
  std::uint64_t put(std::span<const std::uint8_t> payload, bool key, std::uint64_t pts) {
    shared(header().writer_tick).store(writer_tick_);
    std::uint64_t p = shared(header().write_pos).load();
    std::uint64_t at = p % kRingSize;
    // As the writer does: a reader that sees these bytes also sees p.
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint64_t size = (16 + payload.size() + 7) / 8 * 8;
    if (at + size > kRingSize) {
      std::uint32_t marker = 0xFFFFFFFF;
      std::memcpy(ring() + at, &marker, 4);
      at = 0;
      p = (p / kRingSize + 1) * kRingSize;
    }
    const auto len = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t flags = key ? 1 : 0;
    std::memcpy(ring() + at, &len, 4);
    std::memcpy(ring() + at + 4, &flags, 4);
    std::memcpy(ring() + at + 8, &pts, 8);
    if (!payload.empty()) std::memcpy(ring() + at + 16, payload.data(), payload.size());
    staged_end_ = p + size;
    staged_key_ = key;
    staged_pos_ = p;
    return p;
  }
  // Publishes the record put() staged: last_key_pos, then write_pos.
  void publish() {
    if (staged_key_) shared(header().last_key_pos).store(staged_pos_);
    shared(header().write_pos).store(staged_end_, std::memory_order_release);
  }
  std::uint64_t write(std::span<const std::uint8_t> payload, bool key, std::uint64_t pts) {
    const std::uint64_t p = put(payload, key, pts);
    publish();
    return p;
  }
  // A payload whose every byte says which record it is.
  static std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t tag) {
    return std::vector<std::uint8_t>(size, tag);
  }

  std::optional<VcamSection> section_;
  std::uint64_t writer_tick_ = 1000;  // stored by every put(), as the writer does

 private:
  std::string name_;
  std::uint64_t staged_end_ = 0;
  std::uint64_t staged_pos_ = 0;
  bool staged_key_ = false;
};

// The limit only bounds a failure.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = platform::testing::kEventBound) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace velkrin::camera_module::testing_support

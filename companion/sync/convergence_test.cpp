// Property: replicas that receive the same operations, in any order, with
// repeats and delays, hold the same records and logs.
//
// Several writing devices edit notes and clips while seeing only part of each
// other's work (so edits are concurrent, bodies diverge and deletions race
// with edits); then every writer and a few pure receivers get every
// operation in their own shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/note_body.h"
#include "companion/sync/notes.h"

namespace velkrin::companion::sync {
namespace {

struct Sent {
  std::string ns;
  Op op;
};

class World {
 public:
  explicit World(std::uint64_t seed) : rng_(seed) {
    const int writers = pick(2, 4);
    for (int k = 0; k < writers; ++k) {
      Replica r;
      r.device = "dev" + std::to_string(k);
      writers_.push_back(std::move(r));
    }
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Replica& w = writers_[pick(0, static_cast<int>(writers_.size()) - 1)];
      // The clock sometimes stands still or goes back.
      now_ += static_cast<std::uint64_t>(pick(-3, 10));
      if (chance(0.3)) {
        receive_some(w);
      } else {
        act(w);
      }
    }
  }

  // Every writer, and a few fresh receivers, get everything.
  std::vector<Streams> converge(int receivers) {
    std::vector<Streams> out;
    for (auto& w : writers_) {
      deliver(w.streams, schedule());
      out.push_back(w.streams);
    }
    for (int k = 0; k < receivers; ++k) {
      Streams s;
      deliver(s, schedule());
      out.push_back(std::move(s));
    }
    return out;
  }

  std::size_t op_count() const { return sent_.size(); }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string some_text() {
    static const char* const kLines[] = {"a", "b", "c", "d", "x", ""};
    std::string s;
    const int n = pick(1, 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += '\n';
      s += kLines[pick(0, 5)];
    }
    return s;
  }

  std::string note_id() { return "n" + std::to_string(pick(0, 3)); }

  const Record* record(const Replica& w, std::string_view ns, const std::string& id) {
    const auto s = w.streams.find(std::string(ns));
    if (s == w.streams.end()) return nullptr;
    const auto r = s->second.records.find(id);
    return r == s->second.records.end() ? nullptr : &*r->second;
  }

  void act(Replica& w) {
    std::map<std::string, std::size_t> before;
    for (const auto& ns : {kClipNamespace, kNoteNamespace}) before[std::string(ns)] = own_log(w, ns).size();
    const std::uint64_t now = now_;
    switch (pick(0, 8)) {
      case 0: (void)new_note(w, note_id(), "t", some_text(), chance(0.5) ? "red" : "none", now); break;
      case 1:
      case 2: {
        const std::string id = note_id();
        std::vector<Stamp> heads;
        if (const Record* r = record(w, kNoteNamespace, id)) {
          heads = head_stamps(*r);
          // An editor opened earlier saw an older version.
          if (chance(0.3) && !r->versions.empty()) heads = {r->versions[pick(0, static_cast<int>(r->versions.size()) - 1)].t};
        }
        (void)save_note_body(w, id, heads, some_text(), now);
        break;
      }
      case 3: (void)set_note_field(w, note_id(), "title", some_text(), now); break;
      case 4: (void)set_note_field(w, note_id(), "tags", TextList{some_text()}, now); break;
      case 5: (void)delete_note(w, note_id(), now); break;
      case 6: {
        ClipCapture c;
        c.kind = chance(0.8) ? "text" : "image";
        c.text = some_text();
        if (c.kind == "image") c.img = "img" + std::to_string(pick(0, 2));
        (void)record_clip(w, c, "pc", "pc", "copy", now);
        break;
      }
      case 7: (void)delete_clip(w, "c" + std::string(24, '0'), now); break;
      case 8: {
        // An operation that breaks a limit travels like any other and turns void.
        Stream& s = w.streams[std::string(kNoteNamespace)];
        Op bad;
        bad.d = w.device;
        bad.n = own_log(w, kNoteNamespace).size() + 1;
        bad.w = now;
        bad.c = 0;
        bad.r = note_id();
        bad.f = {{std::string(40, 'f'), true}, {"title", std::string("never")}};
        apply_op(s, bad);
        sent_.push_back({std::string(kNoteNamespace), bad});
        return;
      }
    }
    for (const auto& ns : {kClipNamespace, kNoteNamespace}) {
      const auto& log = own_log(w, ns);
      for (std::size_t k = before[std::string(ns)]; k < log.size(); ++k) sent_.push_back({std::string(ns), log[k]});
    }
  }

  // Looks without creating anything, so writers hold no empty entries.
  static const OpLog& own_log(const Replica& w, std::string_view ns) {
    static const OpLog kNone;
    const auto s = w.streams.find(std::string(ns));
    if (s == w.streams.end()) return kNone;
    const auto log = s->second.logs.find(w.device);
    return log == s->second.logs.end() ? kNone : log->second;
  }

  void receive_some(Replica& w) {
    for (const auto& s : sent_) {
      if (chance(0.5)) apply_op(w.streams[s.ns], s.op);
    }
  }

  // Shuffled, with repeats, and some operations held back to the very end.
  std::vector<const Sent*> schedule() {
    std::vector<const Sent*> order;
    for (const auto& s : sent_) {
      order.push_back(&s);
      if (chance(0.2)) order.push_back(&s);
    }
    std::shuffle(order.begin(), order.end(), rng_);
    std::stable_partition(order.begin(), order.end(), [&](const Sent*) { return !chance(0.1); });
    return order;
  }

  void deliver(Streams& streams, const std::vector<const Sent*>& order) {
    for (const Sent* s : order) {
      const ApplyOutcome outcome = apply_op(streams[s->ns], s->op);
      ASSERT_NE(outcome, ApplyOutcome::dropped);
    }
  }

  std::mt19937_64 rng_;
  std::vector<Replica> writers_;
  std::vector<Sent> sent_;
  std::uint64_t now_ = 1'700'000'000'000;
};

TEST(Convergence, AnyDeliveryOrderGivesTheSameRecords) {
  std::size_t total_ops = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    World world(seed);
    world.run(40);
    total_ops += world.op_count();
    const auto replicas = world.converge(3);
    for (std::size_t k = 0; k < replicas.size(); ++k) {
      for (const auto& [ns, stream] : replicas[k]) {
        EXPECT_TRUE(stream.pending.empty()) << "seed " << seed;
      }
      ASSERT_EQ(replicas[k], replicas[0]) << "seed " << seed << ", replica " << k;
    }
    ASSERT_EQ(note_items(replicas.back()), note_items(replicas.front())) << "seed " << seed;
    ASSERT_EQ(clip_items(replicas.back()), clip_items(replicas.front())) << "seed " << seed;
  }
  EXPECT_GT(total_ops, 300u * 10);  // the runs did real work
}

}  // namespace
}  // namespace velkrin::companion::sync

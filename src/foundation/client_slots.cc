// client_slots.cc -- per-client connection counts under one lock.
#include "foundation/client_slots.h"

#include <algorithm>
#include <sstream>

// A negative perClient is stored as 0, which Take treats as no limit. When `late` is given, it is
// wrapped so that the report's late lines carry the same text as RefusalText.
ClientSlots::ClientSlots(int perClient, ClientNameBudget& names, LateText late)
    : perClient_(perClient > 0 ? perClient : 0),
      refusals_(RefusalReport::DefaultIntervalSeconds(), &names,
                late ? RefusalReport::LateLine([this, late = std::move(late)](
                                                   const std::string& key,
                                                   const RefusalReport::Due& due) {
                  late(RefusalText(due, key));
                })
                     : RefusalReport::LateLine()) {}

int ClientSlots::ReservedForRoot(int wanted, int places) {
  // The result is at most half the places, rounded down, and a negative place count counts as
  // none. For example, 10 wanted on 7 places gives 3.
  return std::clamp(wanted, 0, std::max(places, 0) / 2);
}

ClientSlots::Admission ClientSlots::Take(const std::string& client, int64_t now) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A refusal needs a positive limit already reached, so a refused client never leaves a zero
    // entry behind.
    int& held = held_[client];
    if (perClient_ == 0 || held < perClient_) {
      ++held;
      return {true, {}};
    }
  }
  // The refusal is counted after the slot lock is released, so this lock and the report's are
  // never held together.
  return {false, refusals_.Count(client, now)};
}

void ClientSlots::Give(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  // Erasing at zero keeps held_ to the clients that hold a slot, which is what Tracked counts.
  if (--it->second <= 0) held_.erase(it);
}

int ClientSlots::Held(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second;
}

size_t ClientSlots::Tracked() {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

std::string ClientSlots::RefusalText(const RefusalReport::Due& report,
                                     const std::string& described) const {
  std::ostringstream text;
  // A pooled line covers many clients, hence "each".
  text << "from " << report.Subject(described) << " refused: " << (report.pooled ? "each" : "it")
       << " holds " << perClient_ << " connections already (" << report
       << " refused since the last report)";
  return text.str();
}

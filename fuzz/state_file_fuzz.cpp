// The dispatcher's state file as load reads it at start: whatever the file
// holds, the model that comes out keeps its rules, and the first decisions
// on it (the start's drain, an agent's report) keep them too.

#include <cerrno>
#include <cstdint>

#include "dispatcher/core.h"
#include "fuzz_util.h"

namespace {

class Store : public fenno::StateStore {
 public:
  explicit Store(std::string_view bytes) : bytes_(bytes) {}
  fenno::Result<std::string> read() override { return bytes_; }
  fenno::Error write(const std::string& bytes) override {
    bytes_ = bytes;
    return {};
  }

 private:
  std::string bytes_;
};

class Slots : public fenno::SlotGateway {
 public:
  fenno::Error verifyIdentity(const fenno::SlotConfig&) override { return {}; }
  fenno::Delivery deliver(const fenno::SlotConfig&, const std::string&) override { return fenno::Delivery::ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store store(fenno::fuzz::asText(data, size));
  Slots slots;
  fenno::RoutingCore::Config c;
  c.slots = {{"fenno-slot-1", "http://a", ""}, {"fenno-slot-2", "http://b", ""}};
  c.maxQueue = 4;
  c.leases.probes = true;  // lost slots stay lost
  c.leases.lostAfter = std::chrono::milliseconds(0);
  fenno::RoutingCore core(std::move(c), {&slots, &store, [] { return fenno::Time{}; }, [](std::string_view) {}});
  core.load();
  FUZZ_CHECK(!core.checkInvariants());
  for (const fenno::Event& e : {fenno::Event{fenno::DrainTick{}}, fenno::Event{fenno::SlotFreed{"fenno-slot-1"}},
                                fenno::Event{fenno::DrainTick{}}}) {
    fenno::Effects fx = core.handle(e);
    FUZZ_CHECK(!fx.broken);
  }
  // Slot 2 is lost if busy, and both are back if lost.
  fenno::LeaseCheck lease{{{"fenno-slot-2", core.slots().at("fenno-slot-2").Assignment, false, "down"}}};
  FUZZ_CHECK(!core.handle(lease).broken);
  FUZZ_CHECK(!core.handle(fenno::LeaseCheck{{{"fenno-slot-1", 0, true, ""}}}).broken);
  // What it saves, it reads back the same.
  Store again(core.stateDocument());
  fenno::RoutingCore::Config c2;
  c2.slots = {{"fenno-slot-1", "http://a", ""}, {"fenno-slot-2", "http://b", ""}};
  c2.leases = c.leases;
  fenno::RoutingCore reread(std::move(c2), {&slots, &again, [] { return fenno::Time{}; }, [](std::string_view) {}});
  reread.load();
  FUZZ_CHECK(reread.stateDocument() == core.stateDocument());
  return 0;
}

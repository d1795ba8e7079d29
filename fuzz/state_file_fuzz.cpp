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
  fenno::RoutingCore core(std::move(c), {&slots, &store, [] { return fenno::Time{}; }, [](std::string_view) {}});
  core.load();
  FUZZ_CHECK(!core.checkInvariants());
  for (const fenno::Event& e : {fenno::Event{fenno::DrainTick{}}, fenno::Event{fenno::SlotFreed{"fenno-slot-1"}},
                                fenno::Event{fenno::DrainTick{}}}) {
    fenno::Effects fx = core.handle(e);
    FUZZ_CHECK(!fx.broken);
  }
  // What it saves, it reads back the same.
  Store again(core.stateDocument());
  fenno::RoutingCore::Config c2;
  c2.slots = {{"fenno-slot-1", "http://a", ""}, {"fenno-slot-2", "http://b", ""}};
  fenno::RoutingCore reread(std::move(c2), {&slots, &again, [] { return fenno::Time{}; }, [](std::string_view) {}});
  reread.load();
  FUZZ_CHECK(reread.stateDocument() == core.stateDocument());
  return 0;
}

#include "model/group_runner.h"

#include <span>

namespace qorv::model {

GroupRunner::Created GroupRunner::create(const deserialization::Model &model, uint32_t capacity) {
  if (capacity == 0) return Failure::of("a group needs at least one slot");
  std::unique_ptr<GroupRunner> group(new GroupRunner(model, capacity));
  group->slots_.reserve(capacity);
  for (uint32_t s = 0; s < capacity; ++s) {
    ModelRunner::Created created = ModelRunner::create_for_processor(model);
    if (auto *failure = std::get_if<Failure>(&created)) return *failure;
    group->slots_.push_back(std::move(std::get<std::unique_ptr<ModelRunner>>(created)));
  }
  return group;
}

GroupRunner::~GroupRunner() = default;

void GroupRunner::process(const uint32_t *slots, float *const *frames, uint32_t count, bool *enhanced) {
  const std::size_t values = 2 * static_cast<std::size_t>(model_.num_bins);
  for (uint32_t i = 0; i < count; ++i) enhanced[i] = slots_[slots[i]]->process(std::span<float>(frames[i], values));
}

void GroupRunner::reset(uint32_t slot) { slots_[slot]->reset(); }

namespace {
class SlotModel final : public ModelInterface {
 public:
  SlotModel(GroupRunner &group, uint32_t slot) : group_(group), slot_(slot) {}
  std::string_view id() const override { return group_.model().id; }
  bool process(std::span<float> frame) override {
    if (frame.size() != 2 * static_cast<std::size_t>(group_.model().num_bins)) return false;
    float *data = frame.data();
    bool enhanced = false;
    group_.process(&slot_, &data, 1, &enhanced);
    return enhanced;
  }
  void reset() override { group_.reset(slot_); }
  uint32_t sample_rate() const override { return group_.model().sample_rate; }
  uint32_t num_bins() const override { return group_.model().num_bins; }
  uint32_t spec_shift() const override { return group_.model().spec_shift; }
  std::optional<float> fixed_mix_ratio() const override { return group_.model().fixed_mix_ratio; }
  std::optional<float> smooth_mix_ratio() const override { return group_.model().smooth_mix_ratio; }

 private:
  GroupRunner &group_;
  uint32_t slot_;
};
}  // namespace

std::unique_ptr<ModelInterface> GroupRunner::slot_model(uint32_t slot) {
  return std::make_unique<SlotModel>(*this, slot);
}

}  // namespace qorv::model

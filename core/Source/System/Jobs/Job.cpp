// Jobs and job data: inputs, output and target of one job, its run and the
// hand-over of its output when it has been collected.
#include "Tessaril/Jobs.h"

namespace Tessaril {
namespace Jobs {

void ReleaseJobData(JobData* data) {
  if (data) data->Release();
}

Job::Job(int32_t inputCount)
    : inputCount_(inputCount < 0 ? 0 : (inputCount > kMaxInputs ? kMaxInputs : inputCount)) {}

// The members release the inputs, the output and the target.
Job::~Job() = default;

bool Job::IsReady() const {
  for (int32_t slot = 0; slot < inputCount_; ++slot)
    if (!inputs_[slot]) return false;
  return true;
}

void Job::SetInput(int32_t slot, JobData* data) {
  // Held first: new data refused for a bad slot is freed, not leaked.
  RefPtr<JobData> held(data);
  if (slot < 0 || slot >= kMaxInputs) return;
  inputs_[slot] = held;  // adds the new reference before it drops the old one
}

bool Job::HasInput(int32_t slot) const {
  return slot >= 0 && slot < inputCount_ && inputs_[slot];
}

JobData* Job::GetInput(int32_t slot) const {
  return slot >= 0 && slot < inputCount_ ? inputs_[slot].Get() : nullptr;
}

void Job::SetTarget(Job* job, int32_t input) {
  target_ = job;
  targetInput_ = input;
}

bool Job::Execute() {
  succeeded_ = cancelled_ ? false : Run();
  return succeeded_;
}

RefPtr<Job> Job::DeliverOutput() {
  if (!target_ || targetInput_ < 0 || targetInput_ >= kMaxInputs) return RefPtr<Job>();
  if (succeeded_ && output_) {
    target_->SetInput(targetInput_, output_.Get());
    output_.Reset();
  } else {
    // The target still becomes ready, so that it is collected (cancelled,
    // without running) and cancels its own target in turn.
    target_->SetInput(targetInput_, new JobData);
    target_->cancelled_ = true;
  }
  return target_;
}

}  // namespace Jobs
}  // namespace Tessaril

// Job graphs: the list of jobs and links of one network, its checks and its
// submission to a controller.
#include <new>
#include <vector>

#include "Jobs/JobsInternal.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace Jobs {

namespace {

// Room for a typical graph (read, transform, write and a few more), so that
// building one does not grow the lists step by step.
constexpr size_t kTypicalJobs = 8;

// One link: the source's output feeds the target's input.
struct Link {
  int32_t source;  // job index
  int32_t target;  // job index
  int32_t input;   // the target's input slot
};

}  // namespace

struct JobGraph::Private {
  std::vector<RefPtr<Job>, Memory::AllocSTL<RefPtr<Job>>> jobs;  // indexed from 0 in order of addition
  std::vector<Link, Memory::AllocSTL<Link>> links;                // at most one per source and per input

  bool InRange(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < jobs.size();
  }
};

JobGraph::JobGraph() : private_(new Private) {
  try {
    private_->jobs.reserve(kTypicalJobs);
    private_->links.reserve(kTypicalJobs);
  } catch (const std::bad_alloc&) {
    // The lists grow when they are used.
  }
}

JobGraph::~JobGraph() { delete private_; }

int32_t JobGraph::AddJob(const RefPtr<Job>& job) {
  if (!job) return -1;
  try {
    private_->jobs.push_back(job);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int32_t>(private_->jobs.size() - 1);
}

RefPtr<Job> JobGraph::GetJob(int32_t index) const {
  return private_->InRange(index) ? private_->jobs[index] : RefPtr<Job>();
}

int32_t JobGraph::GetJobCount() const { return static_cast<int32_t>(private_->jobs.size()); }

bool JobGraph::Connect(int32_t source, int32_t target, int32_t input) {
  if (!private_->InRange(source) || !private_->InRange(target)) return false;
  const Job* targetJob = private_->jobs[target].Get();
  if (input < 0 || input >= targetJob->GetInputCount()) return false;
  if (FindTarget(source) >= 0 || IsInputLinked(target, input)) return false;
  if (targetJob->HasInput(input)) return false;
  try {
    private_->links.push_back(Link{source, target, input});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool JobGraph::IsInputLinked(int32_t job, int32_t input) const {
  for (const Link& link : private_->links)
    if (link.target == job && link.input == input) return true;
  return false;
}

int32_t JobGraph::FindTarget(int32_t source) const {
  for (const Link& link : private_->links)
    if (link.source == source) return link.target;
  return -1;
}

bool JobGraph::HasCycleFrom(int32_t job) const {
  if (!private_->InRange(job)) return false;
  // Each job has one outgoing link at most, so the walk is a path: it comes
  // back to a job it has seen exactly when it visits more jobs than there
  // are. Counting the steps needs no set of visited jobs.
  const size_t jobCount = private_->jobs.size();
  size_t steps = 0;
  for (int32_t at = FindTarget(job); at >= 0; at = FindTarget(at))
    if (++steps >= jobCount) return true;  // a path visits at most jobCount jobs
  return false;
}

bool JobGraph::Validate() const {
  const int32_t count = GetJobCount();
  for (int32_t index = 0; index < count; ++index) {
    if (HasCycleFrom(index)) return false;
    const Job* job = private_->jobs[index].Get();
    for (int32_t input = 0; input < job->GetInputCount(); ++input)
      if (job->HasInput(input) == IsInputLinked(index, input)) return false;
  }
  return true;
}

void JobGraph::ApplyLinks() {
  for (const Link& link : private_->links)
    private_->jobs[link.source]->SetTarget(private_->jobs[link.target].Get(), link.input);
}

bool JobGraph::Submit(JobController* controller) {
  if (!controller || !Validate()) return false;
  // Under the controller's mutex, so that no Update collects a first job and
  // submits its target while the ready jobs are still being picked.
  System_Jobs::DeferredWakes wakes;  // the owner's wake-up, if any, after the mutex
  Lock::ScopedMutex hold(controller->GetMutex());
  for (const RefPtr<Job>& job : private_->jobs)
    if (!controller->CanRoute(job->GetJobType())) return false;
  // Readiness depends on the inputs only; picked before anything changes.
  std::vector<Job*, Memory::AllocSTL<Job*>> ready;
  try {
    for (const RefPtr<Job>& job : private_->jobs)
      if (job->IsReady()) ready.push_back(job.Get());
  } catch (const std::bad_alloc&) {
    return false;
  }
  ApplyLinks();
  for (Job* job : ready) (void)controller->SubmitJob(job);  // routable and ready: accepted
  return true;
}

}  // namespace Jobs
}  // namespace Tessaril

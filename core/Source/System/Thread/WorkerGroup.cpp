// The worker group: a list of worker threads that each wait for a function,
// run it and report it done. Platform-neutral: it stands only on the thread
// module and the lock primitives.
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Thread {

void WorkerGroup::Init() {
  Lock::InitMutex(&mutex);
  workers.clear();
  workerCount = System::GetCoreCount();
}

void WorkerGroup::StopWorker(Worker* worker) {
  if (!worker->thread) return;  // stopped already
  worker->run.store(false);
  worker->function = nullptr;
  Lock::EventSignal(&worker->wake);
  Join(worker->thread);
  Release(worker->thread);
  worker->thread = nullptr;
  Lock::EventClose(&worker->wake);
  Lock::EventClose(&worker->done);
}

void WorkerGroup::Destroy() {
  Lock::EnterMutex(&mutex);
  for (Worker* worker : workers) {
    StopWorker(worker);
    delete worker;
  }
  workers.clear();
  workers.shrink_to_fit();
  Lock::LeaveMutex(&mutex);
  Lock::DestroyMutex(&mutex);
}

int32_t WorkerGroup::WorkerMain(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  for (;;) {
    Lock::EventWaitForever(&worker->wake);
    if (!worker->run.load() || !worker->function) return 0;
    worker->function(worker->argument);
    worker->function = nullptr;
    worker->argument = nullptr;
    Lock::EventSignal(&worker->done);
  }
}

}  // namespace Thread
}  // namespace Tessaril

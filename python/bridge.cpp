#include "python/bridge.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "python/errors.h"

namespace qorv::py {

namespace {

struct Job {
  BlockingWork work;
  PyObject *keepalive;  // released under the interpreter lock when the job ends
  PyObject *loop;
  PyObject *future;
  PyObject *context;
  std::atomic<bool> cancelled{false};
  // Only a job that never reached the pool still holds references here, and
  // it is dropped on the calling thread, with the interpreter lock.
  ~Job() {
    Py_XDECREF(keepalive);
    Py_XDECREF(loop);
    Py_XDECREF(future);
    Py_XDECREF(context);
  }
};

// A fixed pool of worker threads, started on first use and kept for the life
// of the process. Jobs carry their own state; the pool only queues them.
class Pool {
 public:
  static Pool &instance() {
    static Pool *pool = new Pool();  // never destroyed: workers may outlive static destructors
    return *pool;
  }
  void submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;
  Pool() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
  }
  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      finish(*job, job->work());
    }
  }
  static void finish(Job &job, Outcome outcome);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
};

// On the loop thread: a cancelled future takes nothing.
PyObject *deliver(PyObject *, PyObject *args) {
  PyObject *future, *succeeded, *payload;
  if (!PyArg_ParseTuple(args, "OOO", &future, &succeeded, &payload)) return nullptr;
  PyObject *cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  const bool skip = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (skip) Py_RETURN_NONE;
  PyObject *done = PyObject_CallMethod(future, succeeded == Py_True ? "set_result" : "set_exception", "O", payload);
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_NONE;
}
PyMethodDef deliver_def = {"_qorv_deliver", deliver, METH_VARARGS, nullptr};

// The future's done-callback: a cancellation tells the job not to deliver.
PyObject *on_done(PyObject *capsule, PyObject *future) {
  auto *weak = static_cast<std::weak_ptr<Job> *>(PyCapsule_GetPointer(capsule, nullptr));
  if (weak == nullptr) return nullptr;
  PyObject *cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  if (PyObject_IsTrue(cancelled)) {
    if (auto job = weak->lock()) job->cancelled = true;
  }
  Py_DECREF(cancelled);
  Py_RETURN_NONE;
}
PyMethodDef on_done_def = {"_qorv_on_done", on_done, METH_O, nullptr};

void free_weak(PyObject *capsule) {
  delete static_cast<std::weak_ptr<Job> *>(PyCapsule_GetPointer(capsule, nullptr));
}

void Pool::finish(Job &job, Outcome outcome) {
  // The processor lock is released by now: only here is the interpreter lock taken.
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *payload = nullptr;
  bool succeeded = false;
  if (!job.cancelled) {
    if (outcome.value) {
      payload = outcome.value();
      succeeded = payload != nullptr;
      if (!succeeded) payload = PyErr_GetRaisedException();
    } else if (outcome.error) {
      payload = to_py_err(*outcome.error);
      if (payload == nullptr) payload = PyErr_GetRaisedException();
    } else {
      const std::string text = "Task error: " + (outcome.fault ? outcome.fault->text : std::string("unknown error"));
      payload = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
      if (payload == nullptr) payload = PyErr_GetRaisedException();
    }
    PyObject *function = PyCFunction_New(&deliver_def, nullptr);
    PyObject *schedule = function ? PyObject_GetAttrString(job.loop, "call_soon_threadsafe") : nullptr;
    PyObject *args = schedule ? Py_BuildValue("(OOOO)", function, job.future, succeeded ? Py_True : Py_False,
                                              payload ? payload : Py_None)
                              : nullptr;
    PyObject *kwargs = args ? Py_BuildValue("{s:O}", "context", job.context) : nullptr;
    PyObject *handle = kwargs ? PyObject_Call(schedule, args, kwargs) : nullptr;
    // A loop that is closed cannot take the delivery; nobody awaits it then.
    if (handle == nullptr) PyErr_Clear();
    Py_XDECREF(handle);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(schedule);
    Py_XDECREF(function);
    Py_XDECREF(payload);
  }
  Py_XDECREF(job.keepalive);
  Py_DECREF(job.loop);
  Py_DECREF(job.future);
  Py_DECREF(job.context);
  job.keepalive = job.loop = job.future = job.context = nullptr;
  PyGILState_Release(gil);
}

PyObject *call_module_function(const char *module_name, const char *function) {
  PyObject *module = PyImport_ImportModule(module_name);
  if (module == nullptr) return nullptr;
  PyObject *result = PyObject_CallMethod(module, function, nullptr);
  Py_DECREF(module);
  return result;
}

}  // namespace

PyObject *spawn(BlockingWork work, PyObject *keepalive) {
  PyObject *loop = call_module_function("asyncio", "get_running_loop");
  if (loop == nullptr) {
    Py_XDECREF(keepalive);
    return nullptr;
  }
  PyObject *context = call_module_function("contextvars", "copy_context");
  PyObject *future = context ? PyObject_CallMethod(loop, "create_future", nullptr) : nullptr;
  if (future == nullptr) {
    Py_XDECREF(context);
    Py_DECREF(loop);
    Py_XDECREF(keepalive);
    return nullptr;
  }
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->keepalive = keepalive;
  job->loop = loop;
  job->future = Py_NewRef(future);
  job->context = context;
  PyObject *capsule = PyCapsule_New(new std::weak_ptr<Job>(job), nullptr, free_weak);
  PyObject *callback = capsule ? PyCFunction_New(&on_done_def, capsule) : nullptr;
  PyObject *added = callback ? PyObject_CallMethod(future, "add_done_callback", "O", callback) : nullptr;
  Py_XDECREF(callback);
  Py_XDECREF(capsule);
  if (added == nullptr) {
    Py_DECREF(future);
    return nullptr;  // the job's references go with it
  }
  Py_DECREF(added);
  Pool::instance().submit(std::move(job));
  return future;
}

}  // namespace qorv::py

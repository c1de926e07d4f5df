#include "python/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "python/errors.h"
#include "python/module_state.h"

namespace qorv::py {

namespace {

struct Job {
  BlockingWork work;
  PyObject *module;     // owns the exception classes the outcome is built with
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
    Py_XDECREF(module);
  }
};

// Set once the interpreter has begun to exit; long blocking work polls it.
std::atomic<bool> g_exiting{false};

// A fixed pool of worker threads, started on first use and kept for the life
// of the process. Jobs carry their own state; the pool only queues them.
//
// Interpreter exit: a worker must never enter the interpreter once it is
// finalising (taking the interpreter lock then crashes the process or ends
// the thread under it). The pool registers an exit hook, as the standard
// library's thread pools do, which runs while the interpreter is still whole:
// it refuses new jobs, drops queued ones, waits for running ones to deliver
// (their loops are closed by then, so nothing is delivered) and then detaches
// the workers, which from there on leave Python objects alone.
class Pool {
 public:
  // With the interpreter lock held.
  static Pool &instance() {
    if (g_pool == nullptr) g_pool = new Pool();  // never destroyed: workers may outlive static destructors
    return *g_pool;
  }
  // With the interpreter lock held; false with an exception set when the job
  // cannot be taken.
  bool submit(std::shared_ptr<Job> job) {
    if (!g_exit_hook && !register_exit_hooks()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (g_exiting) {
        PyErr_SetString(PyExc_RuntimeError, "cannot schedule new futures after interpreter shutdown");
        return false;
      }
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  static constexpr int kThreads = 4;
  // How long exit waits for running jobs. Processing a block takes
  // milliseconds and downloads give up when they see `g_exiting`; a job still
  // running after this is left to finish without the interpreter.
  static constexpr std::chrono::seconds kExitWait{10};

  static Pool *g_pool;
  static bool g_exit_hook;  // the hooks live in the interpreter, so they survive a fork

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
        ++active_;
      }
      Outcome outcome = job->work();
      bool enter;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        enter = !detached_ && !Py_IsFinalizing();
        if (enter) ++delivering_;
      }
      if (enter) {
        finish(*job, std::move(outcome));
      } else {
        // The references cannot be released without the interpreter; the
        // process is ending, so they are left.
        job->module = job->keepalive = job->loop = job->future = job->context = nullptr;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enter) --delivering_;
        --active_;
      }
      idle_.notify_all();
    }
  }

  // The exit hook, with the interpreter lock held.
  void drain() {
    std::deque<std::shared_ptr<Job>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      g_exiting = true;
      dropped.swap(queue_);
    }
    dropped.clear();  // nobody awaits them any more; their references go here, with the interpreter lock
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait_for(lock, kExitWait, [this] { return active_ == 0; });
      detached_ = true;
      // Workers that entered the interpreter before this need its lock,
      // which this thread has given up, and do no blocking work any more.
      idle_.wait(lock, [this] { return delivering_ == 0; });
    }
    Py_END_ALLOW_THREADS
  }

  static PyObject *on_exit(PyObject *, PyObject *) {
    if (g_pool != nullptr) g_pool->drain();
    Py_RETURN_NONE;
  }
  // A forked child has none of the parent's workers: it starts a pool of its
  // own on first use and leaves the copy (and the references in it) alone.
  static PyObject *on_fork_child(PyObject *, PyObject *) {
    g_pool = nullptr;
    Py_RETURN_NONE;
  }
  static bool register_exit_hooks() {
    static PyMethodDef exit_def = {"_qorv_drain", on_exit, METH_NOARGS, nullptr};
    static PyMethodDef fork_def = {"_qorv_after_fork", on_fork_child, METH_NOARGS, nullptr};
    PyObject *on_exit_function = PyCFunction_New(&exit_def, nullptr);
    PyObject *on_fork_function = on_exit_function ? PyCFunction_New(&fork_def, nullptr) : nullptr;
    PyObject *atexit = on_fork_function ? PyImport_ImportModule("atexit") : nullptr;
    PyObject *os = atexit ? PyImport_ImportModule("os") : nullptr;
    PyObject *registered = os ? PyObject_CallMethod(atexit, "register", "O", on_exit_function) : nullptr;
    PyObject *empty = registered ? PyTuple_New(0) : nullptr;
    PyObject *keywords = empty ? Py_BuildValue("{s:O}", "after_in_child", on_fork_function) : nullptr;
    PyObject *fork_hook = keywords ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
    PyObject *forked = fork_hook ? PyObject_Call(fork_hook, empty, keywords) : nullptr;
    g_exit_hook = forked != nullptr;
    Py_XDECREF(forked);
    Py_XDECREF(fork_hook);
    Py_XDECREF(keywords);
    Py_XDECREF(empty);
    Py_XDECREF(registered);
    Py_XDECREF(os);
    Py_XDECREF(atexit);
    Py_XDECREF(on_fork_function);
    Py_XDECREF(on_exit_function);
    return g_exit_hook;
  }

  static void finish(Job &job, Outcome outcome);

  std::mutex mutex_;
  std::condition_variable ready_;  // a job was queued
  std::condition_variable idle_;   // a job ended
  std::deque<std::shared_ptr<Job>> queue_;
  int active_ = 0;         // jobs taken by a worker and not yet ended
  int delivering_ = 0;     // of those, the ones in the interpreter or on their way in
  bool detached_ = false;  // workers no longer enter the interpreter
};

Pool *Pool::g_pool = nullptr;
bool Pool::g_exit_hook = false;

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
      payload = to_py_err(state_of_module(job.module), *outcome.error);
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
  // Last, after everything that may still reach the module's state.
  Py_DECREF(job.module);
  job.module = job.keepalive = job.loop = job.future = job.context = nullptr;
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

bool exiting() { return g_exiting; }

PyObject *spawn(PyObject *module, BlockingWork work, PyObject *keepalive) {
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
  job->module = Py_NewRef(module);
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
  if (!Pool::instance().submit(std::move(job))) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

}  // namespace qorv::py

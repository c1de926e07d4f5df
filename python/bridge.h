// The bridge from asyncio to worker threads: an operation's blocking work
// runs on a process-wide pool without the interpreter lock, and its outcome
// reaches the caller's future on the event-loop thread, in the caller's
// context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/error.h"
#include "python/py.h"

namespace qorv::py {

// What the blocking work produced, converted to Python with the interpreter
// lock held: a new reference to the value, or null with an exception set.
using Deliver = std::function<PyObject *()>;

// The blocking work: runs without the interpreter lock and must not touch
// Python objects. Returns the function that builds the result, or the
// client-layer failure.
struct Outcome {
  Deliver value;                              // on success
  std::unique_ptr<client::QorvError> error;   // a client-layer error
  std::unique_ptr<client::InternalFault> fault;  // the blocking work itself failed
};
using BlockingWork = std::function<Outcome()>;

// Creates a future on the running loop (RuntimeError at once when there is
// none), starts the work on the pool and returns the future. The job holds a
// reference to `module` (the module whose exception classes its failure is
// raised as), so the module and its state outlive every job in flight.
// `keepalive` (a reference the call steals) is released once the job has
// ended. At interpreter exit no new job is taken, queued ones are dropped and
// the exit waits for running ones; a worker never enters a finalising
// interpreter, and a job that outlives the exit keeps its references, module
// included, for the rest of the process.
PyObject *spawn(PyObject *module, BlockingWork work, PyObject *keepalive = nullptr);

// True once the interpreter has begun to exit: long blocking work (a
// download) polls it and gives up. Callable without the interpreter lock.
bool exiting();

}  // namespace qorv::py

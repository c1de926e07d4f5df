"""ProcessorAsync and the asyncio bridge."""
import asyncio
import gc
import importlib
import subprocess
import sys
import time
import weakref

import numpy as np
import pytest

import qorv_sdk as q

import qorv_model as qm


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "model.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=31, sample_rate=16000)))
    return path


@pytest.fixture(scope="module")
def model(model_path):
    return q.Model.from_file(str(model_path))


CONFIG = q.ProcessorConfig(16000, 1, 480)


def blocks(n, seed=0):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((1, 480)) * 0.2).astype(np.float32) for _ in range(n)]


def run(coroutine, timeout=30):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def test_results_match_the_synchronous_processor(model):
    inputs = blocks(8)
    expected = [q.Processor(model, CONFIG).process(b) for b in inputs[:1]]
    sync = q.Processor(model, CONFIG)
    expected = [sync.process(b) for b in inputs]

    async def main():
        p = q.ProcessorAsync(model)
        await p.initialize_async(CONFIG)
        out = []
        for b in inputs:
            work = b.copy()
            future = p.process_async(work)
            work[:] = 99.0  # changing the input after the call does not change the result
            out.append(await future)
        return out

    for got, want in zip(run(main()), expected):
        np.testing.assert_array_equal(got, want)
    assert q.ProcessorAsync.process_async.__text_signature__ == "($self, buffer)"


def test_errors_at_once_and_through_the_future(model):
    p = q.ProcessorAsync(model)
    with pytest.raises(RuntimeError):
        p.process_async(np.zeros((1, 480), np.float32))  # no running event loop

    async def main():
        with pytest.raises(TypeError):
            p.process_async(np.zeros(480, np.float32))
        with pytest.raises(TypeError):
            p.initialize_async("config")
        future = p.process_async(np.zeros((1, 480), np.float32))
        assert isinstance(future, asyncio.Future)
        with pytest.raises(q.ModelNotInitializedError):
            await future
        with pytest.raises(q.AudioConfigUnsupportedError):
            await p.initialize_async(q.ProcessorConfig(7000, 1, 480))

    run(main())
    with pytest.raises(q.AudioConfigUnsupportedError):
        q.ProcessorAsync(model, q.ProcessorConfig(7000, 1, 480))


def test_cancelled_block_is_still_processed(model):
    inputs = blocks(4, seed=1)
    sync = q.Processor(model, CONFIG)
    expected = [sync.process(b) for b in inputs]

    async def main():
        p = q.ProcessorAsync(model, CONFIG)
        first = await p.process_async(inputs[0])
        cancelled = p.process_async(inputs[1])
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        rest = [await p.process_async(b) for b in inputs[2:]]
        return first, rest

    first, rest = run(main())
    np.testing.assert_array_equal(first, expected[0])
    for got, want in zip(rest, expected[2:]):
        np.testing.assert_array_equal(got, want)  # follows on from the cancelled block


def test_release_while_pending_completes(model):
    async def main():
        p = q.ProcessorAsync(model, CONFIG)
        futures = [p.process_async(b) for b in blocks(5, seed=2)]
        del p
        gc.collect()
        return await asyncio.gather(*futures)

    assert all(out.shape == (1, 480) for out in run(main()))


def test_a_dropped_module_outlives_its_jobs(model_path):
    # A module imported anew and dropped by its caller while its jobs are
    # still queued or delivering: the failures arrive as its own exception
    # classes, and the module goes once the last job has ended.
    first = sys.modules.pop("qorv_sdk")
    try:
        holder = [importlib.import_module("qorv_sdk")]
    finally:
        sys.modules["qorv_sdk"] = first
    dropped = weakref.ref(holder[0])

    async def main():
        module = holder.pop()
        p = module.ProcessorAsync(module.Model.from_file(str(model_path)))  # not initialised: every block fails
        futures = [p.process_async(b) for b in blocks(200, seed=3)]
        del module, p
        gc.collect()
        results = await asyncio.gather(*futures, return_exceptions=True)
        return [(type(r).__name__, type(r).__module__) for r in results]

    assert set(run(main())) == {("ModelNotInitializedError", "builtins")}
    # A worker lets go of the module just after it has delivered its last job's result.
    for _ in range(500):
        gc.collect()
        if dropped() is None:
            break
        time.sleep(0.01)
    assert dropped() is None


def test_failing_initialisation_alongside_a_context_getter_does_not_deadlock(model):
    async def main():
        p = q.ProcessorAsync(model)
        pending = [p.initialize_async(q.ProcessorConfig(7000, 1, 480)) for _ in range(20)]
        contexts = [p.get_vad_context() for _ in range(20)]
        results = await asyncio.gather(*pending, return_exceptions=True)
        return results, contexts

    results, contexts = run(main(), timeout=20)
    assert all(isinstance(r, q.AudioConfigUnsupportedError) for r in results)
    assert all(c.get_parameter(q.VadParameter.Sensitivity) == 6.0 for c in contexts)


def test_two_objects_run_at_the_same_time(model):
    long_config = q.ProcessorConfig(16000, 1, 384000)  # 24 s: long enough that timing jitter is small beside a job
    block = (np.random.default_rng(3).standard_normal((1, 384000)) * 0.2).astype(np.float32)

    async def main():
        loop = asyncio.get_running_loop()
        a, b = q.ProcessorAsync(model, long_config), q.ProcessorAsync(model, long_config)
        start = loop.time()
        await a.process_async(block)
        alone = loop.time() - start
        finished = {}
        start = loop.time()
        fa, fb = a.process_async(block), b.process_async(block)
        fa.add_done_callback(lambda _: finished.setdefault("a", loop.time() - start))
        fb.add_done_callback(lambda _: finished.setdefault("b", loop.time() - start))
        await asyncio.gather(fa, fb)
        return alone, finished

    # Run one after the other, the second would finish about one whole job
    # (the time of one alone) after the first; overlapping, they finish well
    # within that. Other load on the machine can hide the overlap in one
    # attempt, so three are allowed.
    attempts = []
    for _ in range(3):
        alone, finished = run(main())
        attempts.append((alone, finished))
        if abs(finished["a"] - finished["b"]) < 0.6 * alone:
            return
    pytest.fail(f"no overlap in {attempts}")


# Leaves the interpreter with work in every state: running, queued behind it,
# cancelled, timed out in wait_for, never awaited, and on an object already
# released; the loop is closed before any of it has delivered.
EXIT_WITH_WORK_IN_FLIGHT = """
import asyncio, sys
import numpy as np
import qorv_sdk as q

model = q.Model.from_file(sys.argv[1])

async def main():
    config = q.ProcessorConfig(16000, 1, 480)
    ps = [q.ProcessorAsync(model, config) for _ in range(6)]
    block = np.zeros((1, 480), np.float32)
    never_awaited = [p.process_async(block) for p in ps for _ in range(8)]
    ps[0].process_async(block).cancel()
    try:
        await asyncio.wait_for(ps[1].process_async(block), 0)
    except TimeoutError:
        pass
    ps[2].initialize_async(config)
    del ps[3]
    return len(never_awaited)

asyncio.run(main())
"""


def test_exit_with_work_in_flight_is_clean(model_path):
    runs = [subprocess.Popen([sys.executable, "-c", EXIT_WITH_WORK_IN_FLIGHT, str(model_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(20)]
    results = [(run.wait(timeout=60), *run.communicate()) for run in runs]
    assert [(code, out, err) for code, out, err in results if code != 0 or out or err] == []


FORKED_CHILD_PROCESSES = """
import asyncio, os, sys
import numpy as np
import qorv_sdk as q

model = q.Model.from_file(sys.argv[1])
block = np.zeros((1, 480), np.float32)

async def start():
    p = q.ProcessorAsync(model, q.ProcessorConfig(16000, 1, 480))
    return [p.process_async(block) for _ in range(20)], os.fork()

pending, pid = asyncio.run(start())
if pid == 0:  # the parent's workers are not in the child
    async def child():
        p = q.ProcessorAsync(model, q.ProcessorConfig(16000, 1, 480))
        return await p.process_async(block)
    print(asyncio.run(asyncio.wait_for(child(), 20)).shape)
    sys.exit(0)
print(os.waitpid(pid, 0)[1])
"""


def test_a_forked_child_processes_and_exits(model_path):
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED_CHILD_PROCESSES,
                          str(model_path)], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.splitlines(), run.stderr) == (0, ["(1, 480)", "0"], "")

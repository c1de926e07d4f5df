"""Batches of qorv-enhance on a Dask cluster. The files go to the cluster's workers, which read the inputs
and write the outputs under the paths this process gives them (a file system they share, as clusters
have), through the same temporary files as on one machine: an output is complete or absent. A worker
that dies takes no file with it: the scheduler gives the file to another worker, which writes it afresh,
and the batch removes what the dead one left before it ends."""
from __future__ import annotations

import dataclasses
import logging
import os
import time
from concurrent.futures import wait
from urllib.parse import urlsplit

from .batch import Job, run_job
from .errors import BatchAbandoned, CommandError, reason

REFRESH_SECONDS = 1.0  # how often the number of the cluster's threads is asked for
STOP_CHECK_SECONDS = 0.5  # how often a file in progress asks whether the batch was stopped
STOP_WAIT_SECONDS = 10.0  # how long a stopped batch waits for its files in progress to go
CLOSE_SECONDS = 5.0  # how long the connection to the scheduler may take to close
SCHEMES = ("tcp", "tls", "ws", "wss")  # what Dask connects through by itself


def check_address(address):
    """Refuses at once what no scheduler can be reached at, rather than after the connection time-out."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme not in SCHEMES:
            raise ValueError(f"unknown scheme '{scheme}' (known: {', '.join(SCHEMES)})")
        port = urlsplit(f"//{location}").port  # ValueError if not a number or out of range
        if not port:
            raise ValueError("no port" if port is None else "port 0 is no scheduler's")
        parse_host_port(location)
    except (ValueError, TypeError) as error:
        raise CommandError(f"bad scheduler address {address}: {reason(error)} "
                           f"(give one like tcp://host:8786)") from None


def connect(address, jobs, tag):
    """A pool on the cluster whose scheduler is at address, handing out at most jobs files at once."""
    try:
        import distributed
    except ImportError:
        raise CommandError("--scheduler needs Dask's distributed: pip install 'qorv_sdk[distributed]'") from None
    check_address(address)
    try:
        # Within Dask's connection time-out (distributed.comm.timeouts.connect, 30 s unless configured).
        client = distributed.Client(address, set_as_default=False)
    except Exception as error:
        raise CommandError(f"cannot connect to the scheduler at {address}: {reason(error)}") from None
    return ClusterPool(client, address, jobs, tag)


class StopCheck:
    """Raises, in a file in progress on a worker, once the batch was stopped at once: its temporary file is
    then removed like that of any file that fails. Asks the scheduler at most every STOP_CHECK_SECONDS."""

    def __init__(self, name):
        self.name, self.event, self.next = name, None, time.monotonic() + STOP_CHECK_SECONDS

    def __call__(self, fraction):
        now = time.monotonic()
        if now < self.next:
            return
        self.next = now + STOP_CHECK_SECONDS
        try:
            if self.event is None:
                from distributed import Event

                self.event = Event(self.name)
            stopped = self.event.is_set()
        except Exception:  # no scheduler to ask: the file goes on; it is written whole or not at all
            return
        if stopped:
            raise CommandError("stopped")


def run_remote(job, settings, tag, stop_name):
    """One file of a batch, on a worker of the cluster."""
    return run_job(job, settings, tag, StopCheck(stop_name))


class ClusterPool:
    """The workers of a Dask cluster, through its concurrent.futures executor."""

    poll = REFRESH_SECONDS  # workers come and go: the handing out looks again that often

    def __init__(self, client, address, jobs, tag):
        self.client, self.address, self.jobs = client, address, jobs
        self.executor = client.get_executor(pure=False)  # a file given again is enhanced again
        self.stop_name = f"qorv-enhance-stop-{tag}"
        self.threads, self.counted, self.stopped = 1, None, False

    def slots(self):
        """Files handed out at once: one per thread of the cluster's workers (at least one, which waits
        for a worker to come), or --jobs if fewer."""
        self.check()
        now = time.monotonic()
        if self.counted is None or now - self.counted >= REFRESH_SECONDS:
            self.counted = now
            try:
                self.threads = max(1, sum(self.client.nthreads().values()))
            except Exception:  # the scheduler gone for now: the files handed out tell what came of them
                pass
        return min(self.threads, self.jobs) if self.jobs else self.threads

    def check(self):
        """Abandons the batch once the connection to the scheduler is lost: Dask has then given up the
        files in progress, and nothing more can be handed out."""
        if self.client.status != "running":
            raise BatchAbandoned(f"lost the connection to the scheduler at {self.address}")

    def submit(self, job, settings, tag):
        # The workers' working folders are not this process's.
        remote = Job(os.path.abspath(job.source), os.path.abspath(job.target))
        if settings.model is not None:
            settings = dataclasses.replace(settings, model=os.path.abspath(settings.model))
        return self.executor.submit(run_remote, remote, settings, tag, self.stop_name)

    def stop_now(self, waiting):
        """Tells the files in progress to stop, and waits a bounded time for them to remove their
        temporary files; those that do not answer are cancelled."""
        from distributed import Event

        if self.client.status != "running":
            return  # no scheduler to tell; the files it still runs are removed by the caller
        try:
            self.stopped = True
            Event(self.stop_name, client=self.client).set()
            wait(waiting, timeout=STOP_WAIT_SECONDS)
        finally:
            for future in waiting:
                future.cancel()

    def close(self):
        if self.stopped:
            try:
                from distributed import Event

                Event(self.stop_name, client=self.client).clear()  # the scheduler forgets it
            except Exception:
                pass
        if self.client.status != "running":
            # Closing ends its attempts to reconnect, which it would report as an error of its own.
            logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
        self.executor.shutdown(wait=False)
        self.client.close(timeout=CLOSE_SECONDS)

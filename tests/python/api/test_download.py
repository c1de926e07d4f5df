"""Model download against a real HTTPS server on loopback, with a certificate
authority made for the test. The library is told to trust that authority
through the test build of the module; the installed module always verifies
against the system's store."""
import asyncio
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import qorv_sdk


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_authority(directory: Path, name: str):
    """A CA and a server certificate for 127.0.0.1 signed by it."""
    directory.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=directory)
    (directory / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf", cwd=directory)
    return directory


class Repository:
    """An HTTPS server process serving a directory; it logs every requested path."""

    def __init__(self, authority: Path, workdir: Path):
        self.root, self.log = workdir / "root", workdir / "requests.log"
        self.root.mkdir(parents=True)
        port_file = workdir / "port"
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).parent / "https_server.py"), str(authority / "server.crt"),
             str(authority / "server.key"), str(self.root), str(self.log), str(port_file)])
        deadline = time.monotonic() + 20
        while not port_file.exists() or not port_file.read_text():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the test server did not start")
            time.sleep(0.02)
        self.base = f"https://127.0.0.1:{port_file.read_text()}/repo/"

    def publish(self, manifest: bytes, files: dict[str, bytes]):
        shutil.rmtree(self.root)
        for name, data in {"repo/manifest.json": manifest, **{f"repo/{k}": v for k, v in files.items()}}.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_bytes(data)
        self.log.write_text("")

    @property
    def requests(self) -> dict[str, int]:
        counts = {}
        for line in self.log.read_text().splitlines() if self.log.exists() else []:
            counts[line] = counts.get(line, 0) + 1
        return counts

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def authorities(tmp_path_factory):
    root = tmp_path_factory.mktemp("pki")
    return make_authority(root / "trusted", "qorv test CA"), make_authority(root / "untrusted", "another CA")


@pytest.fixture(scope="module")
def q(testing_module, authorities):
    testing_module.set_trusted_certificates(str(authorities[0] / "ca.crt"))
    return testing_module


@pytest.fixture
def repo(q, authorities, tmp_path_factory):
    repository = Repository(authorities[0], tmp_path_factory.mktemp("server"))
    q._set_model_repository(repository.base)
    yield repository
    repository.close()


MODEL = b"model bytes " * 100


def manifest(filename="dfn3.qorv", checksum=None, version="v1", model_id="dfn3", file="files/dfn3-v1.qorv",
             content=MODEL, size=1200):
    checksum = checksum or hashlib.sha256(content).hexdigest()
    return (f'{{"models": {{"{model_id}": {{"versions": {{"{version}": {{"file": {json.dumps(file)}, '
            f'"filename": "{filename}", "checksum": "{checksum}", "size": {size}}}}}}}}}, "note": "ignored"}}').encode()


def details(q, call):
    with pytest.raises(q.ModelDownloadError) as caught:
        call()
    assert caught.value.message == "Model download error: " + caught.value.details
    return caught.value.details


def test_download_verifies_and_reuses_the_file(q, repo, tmp_path):
    repo.publish(manifest(), {"files/dfn3-v1.qorv": MODEL})
    target_dir = tmp_path / "a" / "b" / "c"  # missing parents are created
    path = q.Model.download("dfn3", str(target_dir))
    assert path == str(target_dir / "dfn3.qorv")
    assert Path(path).read_bytes() == MODEL
    assert q.Model.download(model_id="dfn3", download_dir=str(target_dir)) == path
    assert repo.requests == {"/repo/manifest.json": 2, "/repo/files/dfn3-v1.qorv": 1}
    # A corrupted copy is replaced by a fresh, verified download.
    Path(path).write_bytes(b"corrupted")
    assert q.Model.download("dfn3", str(target_dir)) == path
    assert Path(path).read_bytes() == MODEL
    assert sorted(os.listdir(target_dir)) == ["dfn3.qorv"]


@pytest.mark.parametrize("text,expected", [
    (manifest(model_id="other"), "Model `dfn3` not found in manifest"),
    (manifest(version="v2"), "Model `dfn3` missing compatible version v1"),
    (b"<html>not json</html>",
     "Failed to parse manifest: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 2"),
    (b'{"models": {}}\n{"models": {}}',
     "Failed to parse manifest: syntax error while parsing value - unexpected '{'; expected end of input"
     " at line 2 column 2"),
    (b'{"model": {}}', "Failed to parse manifest: missing field `models` at line 1 column 14"),
    (b'{"models": {}, "models": {}}', "Failed to parse manifest: duplicate field `models` at line 1 column 27"),
    (b'{"models": {"dfn3": {"versions": {"v1": {"file": "f"}}}}}',
     "Failed to parse manifest: missing field `filename` at line 1 column 54"),
    (manifest(size='"1200"'), "Failed to parse manifest: invalid type for `size`, expected an unsigned integer"
                              " at line 1 column 191"),
    (manifest(size="-1"), "Failed to parse manifest: invalid type for `size`, expected an unsigned integer"
                          " at line 1 column 188"),
    (manifest(size="1200.0"), "Failed to parse manifest: invalid type for `size`, expected an unsigned integer"
                              " at line 1 column 192"),
    (manifest(size="1200, \"size\": 1200"), "Failed to parse manifest: duplicate field `size` at line 1 column 204"),
])
def test_manifest_failures(q, repo, tmp_path, text, expected):
    repo.publish(text, {"files/dfn3-v1.qorv": MODEL})
    assert details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d"))) == expected


def test_model_file_failures_leave_nothing_behind(q, repo, tmp_path):
    repo.publish(manifest(file="files/missing.qorv"), {})
    text = details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d1")))
    assert text.startswith("Failed to download model file: ") and "404" in text
    assert os.listdir(tmp_path / "d1") == []
    repo.publish(manifest(checksum="0" * 64), {"files/dfn3-v1.qorv": MODEL})
    assert details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d2"))) == "Checksum mismatch for downloaded model"
    assert os.listdir(tmp_path / "d2") == []
    upper = hashlib.sha256(MODEL).hexdigest().upper()  # the comparison is exact
    repo.publish(manifest(checksum=upper), {"files/dfn3-v1.qorv": MODEL})
    assert details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d3"))) == "Checksum mismatch for downloaded model"


@pytest.mark.parametrize("filename", ["../x", "/etc/x", "a/b", "", "..", "."])
def test_unsafe_file_names_are_refused_before_writing(q, repo, tmp_path, filename):
    repo.publish(manifest(filename=filename), {"files/dfn3-v1.qorv": MODEL})
    details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d")))
    assert not (tmp_path / "d").exists()
    assert "/repo/files/dfn3-v1.qorv" not in repo.requests


@pytest.mark.parametrize("served,expected", [
    (6200, "response larger than 1200 bytes"),
    (1000, "response of 1000 bytes where the manifest gives 1200"),
])
def test_the_manifest_size_is_enforced(q, repo, tmp_path, served, expected):
    content = bytes(range(256)) * 25
    content = content[:served]  # the digest is right: only the length is wrong
    repo.publish(manifest(content=content), {"files/dfn3-v1.qorv": content})
    text = details(q, lambda: q.Model.download("dfn3", str(tmp_path)))
    assert text.startswith(f"Failed to download model file: {expected} (https://")
    assert os.listdir(tmp_path) == []
    # Without a size the digest alone decides, as before.
    repo.publish(manifest(content=content).replace(b', "size": 1200', b""), {"files/dfn3-v1.qorv": content})
    assert Path(q.Model.download("dfn3", str(tmp_path))).read_bytes() == content


@pytest.mark.parametrize("file", ["../../../etc/passwd", "files/../../x", "/etc/passwd", "files/%2e%2E/x",
                                  "files/%2fetc", "files\\x", "files//x", "files/", "", "./x", "files/x?y=../z",
                                  "x#y", "files/\u0001"])
def test_model_file_addresses_stay_below_the_repository(q, repo, tmp_path, file):
    repo.publish(manifest(file=file), {"files/dfn3-v1.qorv": MODEL})
    assert details(q, lambda: q.Model.download("dfn3", str(tmp_path / "d"))) == \
        f"Unsafe file name in manifest: `{file}`"
    assert repo.requests == {"/repo/manifest.json": 1}
    assert not (tmp_path / "d").exists()


def test_oversized_responses_are_refused(q, repo, tmp_path):
    repo.publish(b" " * (10 * 1024 * 1024 + 1), {})
    assert details(q, lambda: q.Model.download("dfn3", str(tmp_path))).startswith("Failed to download manifest: ")
    # Model files have a limit too (1 GiB; lowered here): nothing is written past it.
    repo.publish(manifest(), {"files/dfn3-v1.qorv": MODEL})
    q.set_model_size_limit(len(MODEL) - 1)
    try:
        text = details(q, lambda: q.Model.download("dfn3", str(tmp_path / "big")))
    finally:
        q.set_model_size_limit(1 << 30)
    assert text.startswith("Failed to download model file: response larger than")
    assert os.listdir(tmp_path / "big") == []


# A synchronous download in a process of its own, so that a test can send it a
# signal, limit its file sizes, or give up on it without hanging the run.
DOWNLOAD_IN_CHILD = """
import json, resource, signal, sys
import qorv_sdk_testing as q
settings = json.loads(sys.argv[1])
q.set_trusted_certificates(settings["ca"])
q._set_model_repository(settings["base"])
if settings["limits"]:
    q.set_transfer_limits(*settings["limits"])
if settings["file_size_limit"]:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (settings["file_size_limit"],) * 2)
try:
    result = {"path": q.Model.download("dfn3", settings["dir"])}
except q.ModelDownloadError as e:
    result = {"error": e.details}
except KeyboardInterrupt:
    result = {"interrupted": True}
print(json.dumps(result))
"""


def child_environment():
    """The environment of a child process that imports qorv_sdk_testing."""
    return {**os.environ, "PYTHONPATH": os.environ["QORV_TESTING_MODULE_DIR"]}


def start_download(repo, authorities, directory, limits=None, file_size_limit=None):
    settings = {"ca": str(authorities[0] / "ca.crt"), "base": repo.base, "dir": str(directory),
                "limits": limits, "file_size_limit": file_size_limit}
    return subprocess.Popen([sys.executable, "-c", DOWNLOAD_IN_CHILD, json.dumps(settings)], env=child_environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_download(child, timeout):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"the download was still running after {timeout} s")
    assert (child.returncode, err) == (0, "")
    return json.loads(out)


SLOW_MODEL = bytes(range(256)) * 80  # 20,480 bytes


@pytest.mark.parametrize("paced,content,expected", [
    ("paced-1x600", MODEL, "transfer slower than 100 bytes/s on average"),  # a byte every 0.6 s
    ("paced-64x100", SLOW_MODEL, "Operation timed out after"),  # 640 bytes/s: fast enough, but 32 s in all
])
def test_slow_servers_fail_in_bounded_time(q, repo, authorities, tmp_path, paced, content, expected):
    repo.publish(manifest(file=f"files/{paced}/dfn3.qorv", content=content, size=len(content)),
                 {f"files/{paced}/dfn3.qorv": content})
    start = time.monotonic()
    result = finish_download(start_download(repo, authorities, tmp_path, limits=(3.0, 100, 1.0)), timeout=20)
    assert result["error"].startswith(f"Failed to download model file: {expected}"), result
    assert time.monotonic() - start < 10
    assert os.listdir(tmp_path) == []


def test_ctrl_c_interrupts_a_download(q, repo, authorities, tmp_path):
    repo.publish(manifest(file="files/paced-1x600/dfn3.qorv"), {"files/paced-1x600/dfn3.qorv": MODEL})
    child = start_download(repo, authorities, tmp_path)
    deadline = time.monotonic() + 20
    while "/repo/files/paced-1x600/dfn3.qorv" not in repo.requests:  # the transfer is under way
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.05)
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    assert finish_download(child, timeout=10) == {"interrupted": True}
    assert time.monotonic() - interrupted < 3
    assert os.listdir(tmp_path) == []


def test_a_failed_write_leaves_nothing(q, repo, authorities, tmp_path):
    repo.publish(manifest(), {"files/dfn3-v1.qorv": MODEL})
    result = finish_download(start_download(repo, authorities, tmp_path, file_size_limit=512), timeout=20)
    assert result == {"error": f"I/O error: {tmp_path / 'dfn3.download'}: File too large"}
    assert os.listdir(tmp_path) == []


def test_untrusted_authority_is_refused(q, authorities, tmp_path, tmp_path_factory):
    other = Repository(authorities[1], tmp_path_factory.mktemp("server"))
    try:
        q._set_model_repository(other.base)
        text = details(q, lambda: q.Model.download("dfn3", str(tmp_path)))
        assert text.startswith("Failed to download manifest: ") and "certificate" in text.lower()
        assert other.requests == {}, "the TLS handshake fails before any request"
    finally:
        other.close()


def test_download_async(q, repo, tmp_path):
    repo.publish(manifest(), {"files/dfn3-v1.qorv": MODEL})
    with pytest.raises(RuntimeError):  # no running event loop
        q.Model.download_async("dfn3", str(tmp_path / "none"))
    assert repo.requests == {} and not (tmp_path / "none").exists()

    async def main():
        return await q.Model.download_async("dfn3", str(tmp_path / "async"))

    path = asyncio.run(asyncio.wait_for(main(), 30))
    assert Path(path).read_bytes() == MODEL

    async def failing():
        return await q.Model.download_async("unknown", str(tmp_path / "async"))

    with pytest.raises(q.ModelDownloadError, match="not found in manifest"):
        asyncio.run(asyncio.wait_for(failing(), 30))


def test_default_repository_fails_quickly_here(tmp_path):
    # The installed module, untouched: its default repository is not reachable from here.
    with pytest.raises(qorv_sdk.ModelDownloadError) as caught:
        qorv_sdk.Model.download("dfn3", str(tmp_path))
    assert caught.value.details.startswith("Failed to download manifest: ")


DOWNLOADS_IN_FLIGHT_AT_EXIT = """
import asyncio, json, sys
import qorv_sdk_testing as q
settings = json.loads(sys.argv[1])
q.set_trusted_certificates(settings["ca"])
q._set_model_repository(settings["base"])

async def main():
    never_awaited = [q.Model.download_async(model_id, settings["dir"]) for model_id in ("fast", "slow")]
    await asyncio.sleep(settings["pause"])

asyncio.run(main())
"""


def test_exit_with_downloads_in_flight_is_clean_and_prompt(q, repo, authorities, tmp_path):
    entries = {model_id: f'"{model_id}": {{"versions": {{"v1": {{"file": "{file}", "filename": "{model_id}.qorv", '
                         f'"checksum": "{hashlib.sha256(MODEL).hexdigest()}"}}}}}}'
               for model_id, file in (("fast", "files/dfn3-v1.qorv"), ("slow", "files/paced-1x600/dfn3.qorv"))}
    repo.publish(f'{{"models": {{{", ".join(entries.values())}}}}}'.encode(),
                 {"files/dfn3-v1.qorv": MODEL, "files/paced-1x600/dfn3.qorv": MODEL})
    start = time.monotonic()
    runs = []
    for i in range(20):
        settings = {"ca": str(authorities[0] / "ca.crt"), "base": repo.base, "dir": str(tmp_path / str(i)),
                    "pause": (i % 5) * 0.02}
        runs.append(subprocess.Popen([sys.executable, "-c", DOWNLOADS_IN_FLIGHT_AT_EXIT, json.dumps(settings)],
                                     env=child_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    results = [(run.wait(timeout=60), *run.communicate()) for run in runs]
    assert [result for result in results if result != (0, "", "")] == []
    assert time.monotonic() - start < 8  # the slow transfer gives up at exit instead of holding it up
    assert [p.name for p in tmp_path.rglob("*") if p.is_file() and p.name != "fast.qorv"] == []

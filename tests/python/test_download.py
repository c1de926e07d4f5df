"""Model download against a real HTTPS server on loopback, with a certificate
authority made for the test. The library is told to trust that authority
through the test build of the module; the installed module always verifies
against the system's store."""
import asyncio
import hashlib
import os
import shutil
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


def manifest(filename="dfn3.qorv", checksum=None, version="v1", model_id="dfn3", file="files/dfn3-v1.qorv"):
    checksum = checksum or hashlib.sha256(MODEL).hexdigest()
    return (f'{{"models": {{"{model_id}": {{"versions": {{"{version}": {{"file": "{file}", '
            f'"filename": "{filename}", "checksum": "{checksum}", "size": 1200}}}}}}}}, "note": "ignored"}}').encode()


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

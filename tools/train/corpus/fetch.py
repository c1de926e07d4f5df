"""Fetching Debian packages (`apt-get download`, cached in DATA/debs/) and unpacking them (`dpkg -x`, or
only the parts that are used of the large ones, cached in DATA/unpack/ with a NAME.ok marker)."""
import glob
import os
import shutil
import subprocess
import zipfile

from .config import log, run

# Installed tools the build runs: executable -> package.
TOOLS = {"espeak-ng": "espeak-ng", "flite": "flite", "ffmpeg": "ffmpeg", "text2wave": "festival"}
HTS_VOICE_PKG = "festvox-us-slt-hts"   # 32 kHz; installed, as festival loads it from its own path

# Large packages of which only some folders are used: the members taken out of the data archive.
PARTIAL = {
    # the game archive (the ambiences and unit voices are then taken out of it by extract_0ad)
    "0ad-data": ["./usr/share/games/0ad/mods/public/public.zip", "./usr/share/doc/0ad-data/copyright"],
    "redeclipse-data": ["./usr/share/games/redeclipse/data/sounds/ambience",
                        "./usr/share/doc/redeclipse-data/copyright"],
}

_apt_updated = False


def apt_update():
    global _apt_updated
    if not _apt_updated:
        log("apt-get update")
        run(["apt-get", "update", "-qq"])
        _apt_updated = True


def ensure_tools():
    missing = [pkg for exe, pkg in TOOLS.items() if shutil.which(exe) is None]
    if subprocess.run(["dpkg-query", "-W", HTS_VOICE_PKG], capture_output=True).returncode:
        missing.append(HTS_VOICE_PKG)
    if missing:
        apt_update()
        log(f"apt-get install {' '.join(missing)}")
        run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def fetch(pkg, debdir):
    hits = sorted(glob.glob(os.path.join(debdir, f"{pkg}_*.deb")))
    if hits:
        return hits[-1]
    log(f"downloading {pkg}")
    try:
        run(["apt-get", "download", "-q", pkg], cwd=debdir)
    except subprocess.CalledProcessError:
        apt_update()
        run(["apt-get", "download", "-q", pkg], cwd=debdir)
    return sorted(glob.glob(os.path.join(debdir, f"{pkg}_*.deb")))[-1]


def unpack(pkg, deb, unpdir):
    dest = os.path.join(unpdir, pkg)
    if os.path.exists(dest + ".ok"):
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    log(f"unpacking {pkg}")
    if pkg in PARTIAL:
        extract_from_deb(deb, dest, PARTIAL[pkg])
    else:
        run(["dpkg", "-x", deb, dest])
    open(dest + ".ok", "w").close()
    return dest


def fetch_and_unpack(pkg, debdir, unpdir):
    return unpack(pkg, fetch(pkg, debdir), unpdir)


def extract_from_deb(deb, dest, members):
    """Only the named files or folders of a large package, streamed out of its data archive."""
    os.makedirs(dest)
    p1 = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    run(["tar", "x", "-C", dest] + members, stdin=p1.stdout)
    p1.stdout.close()
    if p1.wait() != 0:
        raise RuntimeError("dpkg-deb failed on " + deb)


def extract_zip(root, archive, prefix):
    """The members under prefix of a zip archive inside an unpacked package, taken out once to
    root/<prefix> (trigger-rally keeps its sounds in data.zip)."""
    dest = os.path.join(root, prefix.strip("/"))
    if os.path.exists(dest + ".ok"):
        return dest
    with zipfile.ZipFile(os.path.join(root, archive)) as z:
        for info in z.infolist():
            if info.filename.startswith(prefix) and not info.is_dir():
                out = os.path.join(root, info.filename)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                with z.open(info) as src, open(out, "wb") as dst:
                    shutil.copyfileobj(src, dst)
    open(dest + ".ok", "w").close()
    return dest


def extract_0ad(root, deb_dir):
    """Copy the ambient recordings (no music, no UI) and the unit voices out of public.zip.

    The ambiences land flat in ambient/, the voices as voice/<civilisation>/<file>."""
    out, voices = os.path.join(root, "ambient"), os.path.join(root, "voice")
    if os.path.exists(out + ".ok") and os.path.exists(voices + ".ok"):
        return out, voices
    zpath = os.path.join(root, "usr/share/games/0ad/mods/public/public.zip")
    if not os.path.exists(zpath):   # archive already deleted by an earlier run: unpack again
        os.remove(root + ".ok")
        unpack("0ad-data", fetch("0ad-data", deb_dir), os.path.dirname(root))
    os.makedirs(out, exist_ok=True)
    z = zipfile.ZipFile(zpath)
    n = 0
    for info in z.infolist():
        f = info.filename
        if not f.endswith(".ogg"):
            continue
        if f.startswith("audio/ambient/") or f.startswith("audio/attack/fire/"):
            dest = os.path.join(out, os.path.basename(f))
        elif f.startswith("audio/voice/") and f.split("/")[3:4] == ["civ"]:
            dest = os.path.join(voices, f.split("/")[2], os.path.basename(f))
        else:
            continue
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with z.open(info) as src, open(dest, "wb") as dst:
            shutil.copyfileobj(src, dst)
        n += 1
    z.close()
    os.remove(zpath)
    open(out + ".ok", "w").close()
    open(voices + ".ok", "w").close()
    log(f"0ad: extracted {n} ambient and voice files (archive removed)")
    return out, voices

#!/usr/bin/python3
"""The Python WebDAV clients of Debian (webdavclient3, easywebdav) at the
gateway's root, as a script would use them: free space, GNOME's ".hidden"
file, moves and copies between two mounts, and the reasons the device gives
when it refuses.
   python_clients.py MOUNT_URL     (STACK_ROOT_URL: the gateway's root)
"""
import os
import sys
import tempfile
import urllib.parse

import easywebdav
from webdav3.client import Client
from webdav3.exceptions import ResponseErrorCode

ROOT = os.environ["STACK_ROOT_URL"]
work = tempfile.mkdtemp()


def fail(message):
    print("python clients: " + message, file=sys.stderr)
    sys.exit(1)


def local(name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def fetch(client, remote):
    path = os.path.join(work, "fetched")
    client.download_sync(remote_path=remote, local_path=path)
    with open(path) as f:
        return f.read()


def refused(what, call, status, reason):
    try:
        call()
    except ResponseErrorCode as e:
        message = e.message.decode() if isinstance(e.message, bytes) else str(e.message)
        if e.code != status or reason not in message:
            fail(f"{what}: answered {e.code} {message!r}, want {status} with {reason!r}")
        return
    fail(f"{what}: not refused")


# ---- webdavclient3
dav = Client({"webdav_hostname": ROOT, "webdav_timeout": 60})
free = dav.free()
if not isinstance(free, int) or free <= 0:
    fail(f"free space at the root: {free!r}")

dav.mkdir("Files/py")
dav.upload_sync(remote_path="Files/py/.hidden", local_path=local("hidden", "secret.txt\n"))
if ".hidden" not in dav.list("Files/py"):
    fail(f".hidden not listed: {dav.list('Files/py')}")
if fetch(dav, "Files/py/.hidden") != "secret.txt\n":
    fail(".hidden did not come back")

# A file and a folder to the other mount and back.
dav.upload_sync(remote_path="Files/py/note.txt", local_path=local("note", "across\n"))
dav.move("Files/py/note.txt", "Documents/note.txt")
if dav.check("Files/py/note.txt") or fetch(dav, "Documents/note.txt") != "across\n":
    fail("the move to Documents did not happen whole")
dav.copy("Documents/note.txt", "Files/py/note copy.txt")
if fetch(dav, "Files/py/note copy.txt") != "across\n" or not dav.check("Documents/note.txt"):
    fail("the copy from Documents did not happen")
dav.mkdir("Files/py/folder")
dav.upload_sync(remote_path="Files/py/folder/inner.txt", local_path=local("inner", "inner\n"))
dav.copy("Files/py/folder", "Documents/folder", depth="infinity")
dav.move("Documents/folder", "Files/py/folder back")
if fetch(dav, "Files/py/folder back/inner.txt") != "inner\n" or dav.check("Documents/folder"):
    fail("the folder did not go to Documents and back")
# Without overwriting, an existing target stays.
dav.upload_sync(remote_path="Documents/kept.txt", local_path=local("kept", "kept\n"))
refused("a move over an existing file without overwrite",
        lambda: dav.move("Files/py/note copy.txt", "Documents/kept.txt"), 412, "")
if fetch(dav, "Documents/kept.txt") != "kept\n" or not dav.check("Files/py/note copy.txt"):
    fail("a refused move changed something")
dav.clean("Documents/kept.txt")
dav.clean("Documents/note.txt")

# Refusals come with their reasons.
refused("a file at the root", lambda: dav.upload_sync(remote_path="loose.txt", local_path=local("loose", "x")),
        403, "the root holds only the mounts")
refused("a picture without a number",
        lambda: dav.upload_sync(remote_path="CameraRoll/notes.txt", local_path=local("n", "x")),
        403, "IMG_")
refused("a name too long", lambda: dav.upload_sync(remote_path="Files/py/" + "n" * 300,
                                                    local_path=local("long", "x")),
        403, "too long")

# ---- easywebdav
parts = urllib.parse.urlsplit(ROOT)
easy = easywebdav.Client(parts.hostname, port=parts.port)
names = [os.path.basename(f.name.rstrip("/")) for f in easy.ls("/Files/py/")]
if ".hidden" not in names:
    fail(f"easywebdav does not see .hidden: {names}")
easy.mkdir("/Files/py/sub")
easy.upload(local("gnome", "a\nb\n"), "/Files/py/sub/.hidden")
if not easy.exists("/Files/py/sub/.hidden"):
    fail("easywebdav could not store .hidden")
for call, what in ((lambda: easy.mkdir("/NewFolder"), "MKCOL at the root"),
                   (lambda: easy.upload(local("x", "x"), "/x.txt"), "PUT at the root")):
    try:
        call()
        fail(f"{what} was not refused")
    except easywebdav.OperationFailed as e:
        if e.actual_code != 403:
            fail(f"{what}: {e.actual_code}")
dav.clean("Files/py")
print("python clients: free space, .hidden, moves and copies across mounts, refusals with reasons")

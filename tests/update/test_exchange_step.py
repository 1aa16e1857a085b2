"""The step with administrator rights, run directly as root on test folders, as pkexec runs it:
what it refuses, and what it leaves where."""

import fcntl
import hashlib
import importlib.util
import os
import re
import resource
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

STEP = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "../../src/update/exchange_as_administrator.py")
DIFFERS, REFUSED, UNREADABLE, OLD_KEPT, FAILED, NO_ROOM = 65, 66, 67, 68, 69, 70
# The first line the step writes, so that the application knows it began.
BEGUN = "the step with administrator rights has begun"
# Another user than root, who owns what the tests give it.
USER = 4321
BUNDLE = "Vemo One.app"
SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


def manifest_of(bundle):
    """The manifest the application makes for a bundle on disk: kind, path, mode, size, SHA-256
    and target, each ended by NUL; the bundle folder first as ".", then the rest in byte order."""
    paths = [b"."]
    for folder, folders, files in os.walk(os.fsencode(bundle)):
        for name in folders + files:
            paths.append(os.path.relpath(os.path.join(folder, name), os.fsencode(bundle)))
    out = b""
    for path in [b"."] + sorted(paths[1:]):
        full = os.path.join(os.fsencode(bundle), path)
        st = os.lstat(full)
        mode = b"%03o" % (st.st_mode & 0o777)
        if stat.S_ISLNK(st.st_mode):
            fields = [b"l", path, b"", b"", b"", os.readlink(full)]
        elif stat.S_ISDIR(st.st_mode):
            fields = [b"d", path, mode, b"", b"", b""]
        else:
            with open(full, "rb") as f:
                content = f.read()
            fields = [b"f", path, mode, str(len(content)).encode(),
                      hashlib.sha256(content).hexdigest().encode(), b""]
        out += b"".join(field + b"\0" for field in fields)
    return out


def entries(manifest):
    """The manifest's entries, each its six fields with their NULs."""
    fields = manifest.split(b"\0")[:-1]
    return [b"".join(field + b"\0" for field in fields[at:at + 6])
            for at in range(0, len(fields), 6)]


def write(path, content, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def sealed(data):
    """A sealed memfd holding the data, as the application hands the manifest over."""
    fd = os.memfd_create("manifest", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


class Place:
    """A running bundle in a folder of root's, and a fresh bundle to put in its place."""

    def __init__(self, root):
        self.apps = os.path.join(root, "apps")
        self.running = os.path.join(self.apps, BUNDLE)
        self.fresh = os.path.join(root, "tmp", BUNDLE)
        os.mkdir(self.apps, 0o755)
        os.chmod(self.apps, 0o755)
        for bundle, program in ((self.running, b"old"), (self.fresh, b"#!/bin/sh\necho new\n")):
            os.makedirs(os.path.join(bundle, "Contents/MacOS"))
            for folder in (bundle, bundle + "/Contents", bundle + "/Contents/MacOS"):
                os.chmod(folder, 0o755)
            write(os.path.join(bundle, "Contents/Info.plist"), b"<plist/>")
            write(os.path.join(bundle, "Contents/MacOS/vemo-one"), program, 0o755)

    def program(self):
        with open(os.path.join(self.running, "Contents/MacOS/vemo-one"), "rb") as f:
            return f.read()

    def command(self, manifest, length=None, digest=None, args=None, wrapper=None, prefix=()):
        """The step's command as the application has pkexec run it, the manifest's length and
        digest in its arguments unless told otherwise. A `wrapper` runs instead, given the step's
        source as its first argument; a `prefix` runs it (setpriv, unshare)."""
        if args is None:
            args = [self.fresh, self.running,
                    str(len(manifest)) if length is None else length,
                    hashlib.sha256(manifest).hexdigest() if digest is None else digest]
        with open(STEP) as f:
            source = f.read()
        code = [wrapper, source] if wrapper else [source]
        return list(prefix) + ["/usr/bin/python3", "-IS", "-c"] + code + args

    def run(self, manifest=None, length=None, digest=None, stdin=None, args=None, wrapper=None,
            prefix=(), **popen):
        """Runs the step to its end, with the manifest on a sealed memfd unless `stdin` is
        given; `popen` goes to subprocess.run."""
        manifest = manifest_of(self.fresh) if manifest is None else manifest
        fd = sealed(manifest) if stdin is None else stdin
        try:
            return subprocess.run(self.command(manifest, length, digest, args, wrapper, prefix),
                                  stdin=fd, capture_output=True, timeout=120, **popen)
        finally:
            if stdin is None:
                os.close(fd)


# Runs the step with every fsync recorded: the file's device and inode, and whether the running
# bundle's name already held the new bundle then.
RECORD_FSYNC = r"""
import os, sys
source, record = sys.argv[1], os.environ["FSYNC_RECORD"]
del sys.argv[1]
running = os.fsencode(sys.argv[2])
before = os.lstat(running).st_ino
fsync = os.fsync

def recording(fd):
    st = os.fstat(fd)
    with open(record, "a") as out:
        out.write("%d %d %d\n" % (st.st_dev, st.st_ino, os.lstat(running).st_ino != before))
    fsync(fd)

os.fsync = recording
exec(compile(source, "step", "exec"), {"__name__": "__main__"})
"""


# Runs the step with the code of STEP_BEFORE_EXCHANGE and of STEP_AFTER_EXCHANGE, when set, run
# just before and just after its exchange, with no openat2 when STEP_NO_OPENAT2 is set, as an
# older kernel, with every prctl refused when STEP_NO_PRCTL is set, and with no file handles when
# STEP_NO_HANDLES is set, as on a file system that gives none.
HOOKS = r"""
import ctypes, errno, os, sys
source = sys.argv[1]
del sys.argv[1]
loaded = ctypes.CDLL

class Hooked:
    def __init__(self, *args, **kwargs):
        self.__dict__["lib"] = loaded(*args, **kwargs)

    def __getattr__(self, name):
        function = getattr(self.lib, name)
        if name == "renameat2":
            def hooked(*args):
                exec(os.environ.get("STEP_BEFORE_EXCHANGE", ""))
                done = function(*args)
                exec(os.environ.get("STEP_AFTER_EXCHANGE", ""))
                return done
        elif name == "syscall" and os.environ.get("STEP_NO_OPENAT2"):
            def hooked(number, *args):
                if number.value == 437:
                    ctypes.set_errno(errno.ENOSYS)
                    return -1
                return function(number, *args)
        elif name == "prctl" and os.environ.get("STEP_NO_PRCTL"):
            def hooked(*args):
                ctypes.set_errno(errno.EINVAL)
                return -1
        elif name == "name_to_handle_at" and os.environ.get("STEP_NO_HANDLES"):
            def hooked(*args):
                ctypes.set_errno(errno.EOPNOTSUPP)
                return -1
        else:
            return function
        self.__dict__[name] = hooked
        return hooked

ctypes.CDLL = Hooked
exec(compile(source, "step", "exec"), {"__name__": "__main__"})
"""

# What the hooks do at the exchange.
KILL = "os.kill(os.getpid(), 9)"
USE_TIME = "import time\nwhile time.process_time() < 1.5: pass"
USE_MEMORY = "bytearray(512 << 20)"

# Runs the step with an address space of 1.5 GiB at most, whatever limit it sets itself, as on a
# machine short of memory (a hard limit it could not lift would only refuse it).
SHORT_OF_MEMORY = r"""
import resource, sys
source = sys.argv[1]
del sys.argv[1]
setrlimit = resource.setrlimit

def short(limit, values):
    setrlimit(limit, (1536 << 20, 1536 << 20) if limit == resource.RLIMIT_AS else values)

resource.setrlimit = short
exec(compile(source, "step", "exec"), {"__name__": "__main__"})
"""

# Runs the step with the removal of every entry named "boom" raising the exception STEP_RAISE
# names: a removal that runs out of memory, or fails in a way nobody foresaw.
RAISE_AT_BOOM = r"""
import os, sys
source = sys.argv[1]
del sys.argv[1]
unlink = os.unlink

def failing(name, *args, **kwargs):
    if os.fsencode(name) == b"boom":
        raise {"MemoryError": MemoryError(),
               "RuntimeError": RuntimeError("boom")}[os.environ["STEP_RAISE"]]
    return unlink(name, *args, **kwargs)

os.unlink = failing
exec(compile(source, "step", "exec"), {"__name__": "__main__"})
"""

# A program of the owner's: holds the folder it is given open and makes a folder inside the last
# one it made, again and again; where that one has gone, it starts over from the folder it holds.
# It says once it is as deep as its second argument.
GROW = r"""
import os, sys
held = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
ready, at, depth = int(sys.argv[2]), held, 0
while True:
    try:
        try:
            os.mkdir("d", dir_fd=at)
        except FileExistsError:
            pass
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
    except OSError:
        if at != held:
            os.close(at)
        at, depth = held, 0
        continue
    if at != held:
        os.close(at)
    at, depth = below, depth + 1
    if depth == ready:
        print(depth, flush=True)
"""


def hooked(**hooks):
    """The environment that has HOOKS run `hooks` (STEP_BEFORE_EXCHANGE="..." and so on)."""
    return dict(os.environ, **hooks)


def can_raise_limits():
    with open("/proc/self/status") as f:
        caps = next(line for line in f if line.startswith("CapEff:"))
    return int(caps.split()[1], 16) & (1 << 24) != 0  # CAP_SYS_RESOURCE


def as_user(uid):
    def drop():
        os.setgid(uid)
        os.setuid(uid)
    return drop


# Runs the step with each process it turns into another user stopped at once, as that user may
# stop any process of their own.
STOP_THE_OWNERS_CHILD = r"""
import os, signal, sys
source = sys.argv[1]
del sys.argv[1]
drop = os.setresuid

def dropped(*ids):
    drop(*ids)
    os.kill(os.getpid(), signal.SIGSTOP)

os.setresuid = dropped
exec(compile(source, "step", "exec"), {"__name__": "__main__"})
"""


# A program of the user's that opens and locks every staging folder it can, holding them until
# its standard input closes.
HOLD_LOCKS = r"""
import fcntl, os, re, sys
apps = sys.argv[1]
held = []
for name in os.listdir(apps):
    if re.fullmatch(r"\.vemo-one-staging-[0-9a-f]{12}", name):
        try:
            fd = os.open(os.path.join(apps, name), os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(fd)
        except OSError:
            pass
print(len(held), flush=True)
sys.stdin.read()
"""


def walk(bundle):
    """Every path of a bundle, the bundle itself first, at any depth; links are listed, never
    followed."""
    paths, pending = [bundle], [bundle]
    while pending:
        with os.scandir(pending.pop()) as found:
            entries = sorted(found, key=lambda entry: not entry.is_dir())
        paths += [entry.path for entry in entries]
        pending += [entry.path for entry in reversed(entries)
                    if entry.is_dir(follow_symlinks=False)]
    return paths


def owned_by_the_user(top):
    """Gives a tree and everything in it to USER, links included, never followed."""
    for path in walk(top):
        os.lchown(path, USER, USER)


# A folder of the user's, with a file of the user's and a folder of root's that holds root's
# file: the user's own "rm -rf" removes the one file and is refused the rest.
def users_folder_with_roots_file(where):
    os.makedirs(where + "/sub")
    write(where + "/mine", b"the user's")
    write(where + "/sub/file", b"root's")
    for path in (where, where + "/mine"):
        os.lchown(path, USER, USER)


def everything_in(folder, but=()):
    """Every path below a folder, relative to it, outside the names in `but`."""
    found = set()
    for name in os.listdir(folder):
        if name not in but:
            found |= {os.path.relpath(path, folder) for path in walk(os.path.join(folder, name))}
    return found


def leading_to(path):
    """The path and every folder on the way to it."""
    parts = path.split("/")
    return {"/".join(parts[:count]) for count in range(1, len(parts) + 1)}


def set_immutable(fd, on):
    """Sets or lifts the immutable flag of what `fd` holds; False where that cannot be done."""
    get_flags, set_flags, immutable = 0x80086601, 0x40086602, 0x10
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, get_flags, struct.pack("i", 0)))[0]
        flags = flags | immutable if on else flags & ~immutable
        fcntl.ioctl(fd, set_flags, struct.pack("i", flags))
        return True
    except OSError:
        return False


def default_acl(folder, uid):
    """Gives a folder a default ACL that lets `uid` do anything in what is made inside it."""
    anyone = 0xffffffff
    acl = struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, who) for tag, perm, who in
        ((0x01, 7, anyone), (0x02, 7, uid), (0x04, 5, anyone), (0x10, 7, anyone),
         (0x20, 5, anyone)))
    os.setxattr(folder, "system.posix_acl_default", acl)


def acls(path):
    return [name for name in os.listxattr(path, follow_symlinks=False)
            if name.startswith("system.posix_acl")]


def load_step():
    """The step as a module of its own, without running it, for a test to drive a part of it."""
    found = importlib.util.spec_from_file_location("exchange_step", STEP)
    step = importlib.util.module_from_spec(found)
    found.loader.exec_module(step)
    return step


def deep_tree(folder, depth, name, owner=0):
    """A chain of `depth` folders of one name inside `folder`, made through descriptors, since its
    paths may be longer than the system takes."""
    at = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir(name, 0o755, dir_fd=at)
        os.chown(name, owner, owner, dir_fd=at)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
        os.close(at)
        at = below
    os.close(at)


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as found:
            return [int(child) for child in found.read().split()]
    except OSError:
        return []


class SmallExt4:
    """A small ext4 image made for a test and mounted in `folder`: one group of 256 inodes, so
    that a number freed is the next one given, and folders listed in the order their entries were
    made. Unmounted (and its loop device let go) at the end; the test is skipped where it cannot
    be mounted."""

    def __init__(self, test, folder):
        self.test, self.folder = test, folder
        self.image = folder + ".img"

    def __enter__(self):
        with open(self.image, "wb") as image:
            image.truncate(8 << 20)
        os.mkdir(self.folder, 0o755)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^dir_index", "-b", "1024",
                               "-N", "256", self.image], capture_output=True)
        if made.returncode != 0:
            self.test.skipTest("no ext4 image could be made: %s" % made.stderr.decode())
        mounted = subprocess.run(["mount", "-o", "loop", self.image, self.folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.test.skipTest("the ext4 image could not be mounted: %s" %
                               mounted.stderr.decode())
        return self.folder

    def __exit__(self, *_):
        subprocess.run(["umount", self.folder], check=True)


# Runs the step in a mount namespace of its own, where a tmpfs with the given options (size, files;
# read-only when told) holds the bundle's folder, filled from a copy of it; what that folder holds
# afterwards, the running bundle's program and the files left free are written beside the copy.
OWN_DISK = r"""apps=$1 saved=$2 options=$3 ro=$4; shift 4
mount -t tmpfs -o "$options,mode=0755" tmpfs "$apps" && cp -a "$saved/." "$apps/" || exit 99
if [ "$ro" = ro ]; then mount -o remount,ro "$apps" || exit 99; fi
"$@"; rc=$?
ls -A "$apps" > "$saved.left"
cat "$apps/Vemo One.app/Contents/MacOS/vemo-one" > "$saved.program"
stat -f -c %d "$apps" > "$saved.free"
exit $rc
"""


def on_a_disk_of_its_own(place, size, read_only=False, files=None):
    """The prefix that runs the step with place.apps on a small disk of its own (OWN_DISK), of
    `size` bytes and, when given, room for `files` files."""
    saved = place.apps + "-saved"
    subprocess.run(["cp", "-a", place.apps, saved], check=True)
    options = "size=%d" % size + (",nr_inodes=%d" % files if files else "")
    return saved, ["unshare", "--mount", "--propagation", "private", "sh", "-c", OWN_DISK, "sh",
                   place.apps, saved, options, "ro" if read_only else "rw"]


# Runs the step with a tmpfs mounted at the folder its first argument names, holding one file,
# in a mount namespace of its own; afterwards writes into the file its second argument names
# whether that file is still there.
MOUNTED_INSIDE = r"""at=$1 out=$2; shift 2
mount -t tmpfs tmpfs "$at" && echo mounted > "$at/file" && exec 3<"$at" || exit 99
"$@"; rc=$?
if [ -f /proc/self/fd/3/file ]; then echo kept > "$out"; else echo gone > "$out"; fi
exit $rc
"""


@unittest.skipUnless(os.geteuid() == 0, "the step runs as root")
class ExchangeStepTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.place = Place(self.root.name)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.root.name])

    def assertRefused(self, place, done, reason):
        self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1:]),
                         (REFUSED, [reason]), done.stderr.decode())
        self.assertEqual(place.program(), b"old")
        self.assertEqual(os.listdir(place.apps), [BUNDLE], "the step left something behind")

    # What the step is told comes from another program of the user's until pkexec runs; only its
    # arguments are out of that program's reach then, and they name the one manifest to take.
    def test_only_the_manifest_its_arguments_name_is_taken(self):
        place = self.place
        whole = manifest_of(place.fresh)
        # Cut after the bundle folder and Contents, with what follows gone from the unpacked
        # bundle too, it describes what is there.
        cut = Place(tempfile.mkdtemp(dir=self.root.name))
        for path in ("Contents/MacOS/vemo-one", "Contents/MacOS", "Contents/Info.plist"):
            (os.rmdir if path == "Contents/MacOS" else os.unlink)(os.path.join(cut.fresh, path))
        planted = b"#!/bin/sh\necho planted\n"
        write(os.path.join(place.fresh, "Contents/MacOS/vemo-one"), planted, 0o755)
        other = manifest_of(place.fresh)
        mismatch = "the manifest does not match its length and digest"
        wrong = "the step was called with wrong arguments"
        cases = [
            ("another manifest, with its own digest for the main program",
             dict(manifest=other, length=str(len(whole)),
                  digest=hashlib.sha256(whole).hexdigest()), mismatch),
            ("a length other than the manifest's", dict(length=str(len(other) + 1)), mismatch),
            ("a length with a leading zero", dict(length="0" + str(len(other))), wrong),
            ("a digest in capitals", dict(digest=hashlib.sha256(other).hexdigest().upper()),
             wrong),
            ("no length and digest", dict(args=[place.fresh, place.running]), wrong),
        ]
        for what, change, reason in cases:
            with self.subTest(what):
                self.assertRefused(place, place.run(**change), reason)
        with self.subTest("the manifest cut short after two entries"):
            self.assertEqual(manifest_of(cut.fresh), b"".join(entries(whole)[:2]))
            self.assertRefused(cut, cut.run(length=str(len(whole)),
                                            digest=hashlib.sha256(whole).hexdigest()), mismatch)

    # A manifest that matches its digest must still describe a bundle that can start.
    def test_a_bundle_without_its_main_program_or_info_plist_is_refused(self):
        for path in ("Contents/MacOS/vemo-one", "Contents/Info.plist"):
            with self.subTest(path):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                os.rename(os.path.join(place.fresh, path), os.path.join(place.fresh, "../gone"))
                self.assertRefused(place, place.run(), "the manifest lacks " + path)

    # A link is followed from its own folder, as the system would, and must not leave the bundle,
    # also not through another link; one that leads nowhere is harmless.
    def test_links_must_stay_inside_the_bundle(self):
        cases = [
            ("to an absolute path", [("Contents/etc", "/etc")], False),
            ("far up", [("Contents/up", "../../../..")], False),
            ("up to the folder that holds the bundle", [("Contents/MacOS/x", "../../../y")],
             False),
            ("through a link that climbs", [("Contents/up", ".."), ("Contents/up2", "up/../x")],
             False),
            ("through a link to an absolute path",
             [("Contents/MacOS/here", "/tmp"), ("Contents/there", "MacOS/here/x")], False),
            ("a sibling", [("Contents/MacOS/again", "vemo-one")], True),
            ("to the bundle folder itself", [("Contents/top", "..")], True),
            ("with \".\" and empty segments", [("Contents/here", "./MacOS//vemo-one")], True),
            ("through a link that stays inside",
             [("Contents/Current", "MacOS"), ("Contents/program", "Current/vemo-one")], True),
            ("to nothing yet", [("Contents/later", "MacOS/not-yet/../../..")], True),
            ("in a loop", [("Contents/a", "b"), ("Contents/b", "a")], True),
        ]
        for what, links, inside in cases:
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                for path, target in links:
                    os.symlink(target, os.path.join(place.fresh, path))
                done = place.run()
                if not inside:
                    self.assertRefused(place, done, "the manifest holds a link out of the bundle")
                    continue
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                for path, target in links:
                    self.assertEqual(os.readlink(os.path.join(place.running, path)), target)

    # Only in a folder nobody but root can change do names stay what the step found them to be.
    def test_a_folder_others_than_root_can_change_is_refused(self):
        for what, change in (("owned by another user", lambda apps: os.chown(apps, 4321, 4321)),
                             ("writable by its group", lambda apps: os.chmod(apps, 0o775)),
                             ("writable by anyone, sticky",
                              lambda apps: os.chmod(apps, 0o1777))):
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                change(place.apps)
                self.assertRefused(
                    place, place.run(),
                    "the bundle's folder must belong to root and be writable by root alone")
        # A folder further up that another user could swap would lead the step to another
        # folder of root's; a sticky one of root's, such as /tmp, lets nobody swap what it holds.
        for what, change in (("above it, owned by another user",
                              lambda above: os.chown(above, 4321, 4321)),
                             ("above it, writable by its group",
                              lambda above: os.chmod(above, 0o775))):
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                change(os.path.dirname(place.apps))
                self.assertRefused(
                    place, place.run(),
                    "every folder above the bundle's folder must belong to root and be writable "
                    "by root alone, unless it is sticky")
        place = Place(tempfile.mkdtemp(dir=self.root.name))
        os.chmod(os.path.dirname(place.apps), 0o1777)
        done = place.run()
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(manifest_of(place.running), manifest_of(place.fresh))

    # The old bundle goes whatever it holds, without following a link out of it or waiting on a
    # FIFO, and without reaching anything outside it.
    def test_the_old_bundle_is_removed_without_reaching_outside(self):
        place = self.place
        outside = os.path.join(self.root.name, "outside")
        os.makedirs(outside + "/kept")
        write(outside + "/kept/file", b"not the bundle's")
        old = place.running + "/Contents"
        os.mkfifo(old + "/fifo")
        os.symlink(outside, old + "/out")
        os.symlink(outside + "/kept/file", old + "/MacOS/file")
        os.makedirs(old + "/Resources/deep/er")
        write(old + "/Resources/deep/er/file", b"x")
        os.chmod(old + "/Resources/deep", 0o500)
        done = place.run()
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(os.listdir(place.apps), [BUNDLE])
        self.assertEqual(manifest_of(place.running), manifest_of(place.fresh))
        with open(outside + "/kept/file", "rb") as f:
            self.assertEqual(f.read(), b"not the bundle's")

    # A step killed on its way leaves its staging folder, with a copy under way or the old bundle
    # in it; an earlier form of the step left the copy itself, or the old bundle, under that name,
    # owned as the old bundle was. The next run removes every folder of its name pattern, whoever
    # owns it and whoever else locks it, but the one a step at work holds: that one is root's and
    # closed to everyone else, so no one else can hold its lock; a set-group-ID bit that the
    # bundle's folder handed down to it does not change that.
    def test_the_next_run_removes_what_a_killed_step_left(self):
        place = self.place
        staging = lambda name: os.path.join(place.apps, ".vemo-one-staging-" + name)
        os.makedirs(staging("0123456789ab") + "/bundle/Contents/MacOS")
        os.mkfifo(staging("0123456789ab") + "/bundle/Contents/fifo")
        os.chmod(staging("0123456789ab"), 0o700)
        os.makedirs(staging("abcdef012345") + "/Contents")
        write(staging("abcdef012345") + "/Contents/Info.plist", b"the old bundle's")
        for name in ("ba9876543210", "cba987654321"):
            os.makedirs(staging(name) + "/Contents")
            write(staging(name) + "/Contents/Info.plist", b"another user's")
            for path in walk(staging(name)):
                os.chown(path, 4321, 4321)
        kept = {"fedcba987654": "held by a step at work", "fedcba987655": "held, set-group-ID",
                "short": "another name", "0123456789abc": "another name",
                "aaaaaaaaaaaa": "not a folder"}
        for name, why in kept.items():
            if why == "not a folder":
                write(staging(name), b"")
            else:
                os.mkdir(staging(name), 0o700)
        os.chmod(staging("fedcba987655"), 0o2700)
        os.chmod(self.root.name, 0o755)
        held = [os.open(staging(name), os.O_RDONLY | os.O_DIRECTORY)
                for name in ("fedcba987654", "fedcba987655")]
        user = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_LOCKS, place.apps],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                preexec_fn=as_user(4321))
        try:
            for fd in held:
                fcntl.flock(fd, fcntl.LOCK_EX)
            # The other user holds what it can open: its own two and root's old bundle.
            self.assertEqual(user.stdout.readline(), b"3\n")
            done = place.run()
        finally:
            user.communicate(timeout=30)
            for fd in held:
                os.close(fd)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(sorted(os.listdir(place.apps)),
                         sorted([BUNDLE] + [".vemo-one-staging-" + name for name in kept]))

    # Killed before or after its exchange (by the system: the user cannot signal it), a step
    # leaves a copy or the old bundle of the user's; the user's programs may then try to keep it
    # by locking what they can. The next run leaves only the bundle.
    def test_a_killed_run_with_a_bundle_of_the_users_leaves_nothing_after_the_next(self):
        os.chmod(self.root.name, 0o755)
        for when in ("STEP_BEFORE_EXCHANGE", "STEP_AFTER_EXCHANGE"):
            with self.subTest(when):
                folder = tempfile.mkdtemp(dir=self.root.name)
                os.chmod(folder, 0o755)
                place = Place(folder)
                for path in walk(place.running):
                    os.lchown(path, 4321, 4321)
                killed = place.run(wrapper=HOOKS, env=hooked(**{when: KILL}))
                self.assertEqual(killed.returncode, -9, killed.stderr.decode())
                self.assertNotEqual(os.listdir(place.apps), [BUNDLE], "nothing left to remove")
                user = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_LOCKS, place.apps],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        preexec_fn=as_user(4321))
                try:
                    user.stdout.readline()
                    done = place.run()
                finally:
                    user.communicate(timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(os.listdir(place.apps), [BUNDLE])
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")
                self.assertEqual(os.lstat(place.running).st_uid, 4321)

    # Limits the application was started with pass through pkexec; none of them may cut the step
    # short, least of all between the exchange and the removal of the old bundle. One it may not
    # lift refuses it before anything has changed.
    def test_limits_the_application_was_given_do_not_reach_the_step(self):
        def deep(place):
            folder = place.fresh + "/Contents/Resources"
            for _ in range(20):
                folder += "/deeper"
            os.makedirs(folder)
            for path in walk(place.fresh + "/Contents/Resources"):
                os.chmod(path, 0o755)

        def large(place):
            write(place.fresh + "/Contents/large", os.urandom(64 << 10))

        cases = [
            ("processor time", resource.RLIMIT_CPU, 1, None, dict(STEP_AFTER_EXCHANGE=USE_TIME)),
            ("file size", resource.RLIMIT_FSIZE, 4096, large, {}),
            ("open files", resource.RLIMIT_NOFILE, 24, deep, {}),
            ("address space", resource.RLIMIT_AS, 256 << 20, None,
             dict(STEP_AFTER_EXCHANGE=USE_MEMORY)),
        ]
        for what, limit, value, fixture, hooks in cases:
            # Lowering the hard limit too leaves the step something to lift only with the right to.
            for hard in (False, True):
                with self.subTest(what, hard=hard):
                    if hard and not can_raise_limits():
                        self.skipTest("this root may not raise a hard limit")
                    place = Place(tempfile.mkdtemp(dir=self.root.name))
                    if fixture:
                        fixture(place)
                    limits = (value, value if hard else resource.getrlimit(limit)[1])
                    done = place.run(wrapper=HOOKS, env=hooked(**hooks),
                                     preexec_fn=lambda: resource.setrlimit(limit, limits))
                    self.assertEqual(done.returncode, 0, done.stderr.decode())
                    self.assertEqual(manifest_of(place.running), manifest_of(place.fresh))
                    self.assertEqual(os.listdir(place.apps), [BUNDLE])
        with self.subTest("a hard limit the step may not lift"):
            place = Place(tempfile.mkdtemp(dir=self.root.name))
            done = place.run(
                prefix=["setpriv", "--bounding-set", "-sys_resource"],
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CPU, (100, 100)))
            self.assertRefused(place, done, "the step could not lift the resource limits it was "
                               "started with (not allowed to raise maximum limit)")

    # In a terminal, an interrupt, a quit or a stop typed there, or the terminal's hang-up, goes
    # to the application's process group; the step has left it, and its session, at its start.
    def test_nothing_sent_to_the_users_terminal_reaches_the_step(self):
        for sent in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGHUP):
            with self.subTest(sent.name):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                ready, go = place.apps + "-ready", place.apps + "-go"
                pause = ("open(%r, 'w').close()\nimport time\n"
                         "while not os.path.exists(%r): time.sleep(0.01)" % (ready, go))
                manifest = manifest_of(place.fresh)
                fd = sealed(manifest)
                # The application, in the terminal's foreground process group.
                application = subprocess.Popen(["sleep", "60"], process_group=0)
                step = subprocess.Popen(
                    place.command(manifest, wrapper=HOOKS), stdin=fd, stderr=subprocess.PIPE,
                    env=hooked(STEP_AFTER_EXCHANGE=pause), process_group=application.pid)
                os.close(fd)
                try:
                    while not os.path.exists(ready) and step.poll() is None:
                        time.sleep(0.01)
                    os.killpg(application.pid, sent)
                    write(go, b"")
                    _, err = step.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    step.kill()
                    _, err = step.communicate()
                finally:
                    application.kill()
                    application.wait()
                self.assertEqual(step.returncode, 0, err.decode())
                self.assertEqual(os.listdir(place.apps), [BUNDLE])
        with self.subTest("started leading a process group of its own"):
            place = Place(tempfile.mkdtemp(dir=self.root.name))
            self.assertRefused(place, place.run(process_group=0),
                               "the step could not start a session of its own (Operation not "
                               "permitted)")

    # An unpacked bundle the step cannot read (gone, or on a volume that does not let root read
    # it, such as a network home that maps root to nobody) is told as such, not as one that
    # differs from what was verified.
    def test_an_unpacked_bundle_that_cannot_be_read_is_told_as_such(self):
        # Root without the rights to read and search what others own, as on such a volume.
        squashed = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
        cases = [
            ("gone", lambda place: os.rename(place.fresh, place.fresh + "-gone"), [],
             UNREADABLE, "{fresh}: No such file or directory"),
            ("its folder closed to root", lambda place: os.chmod(place.fresh, 0), squashed,
             UNREADABLE, "{fresh}: Permission denied"),
            ("a file closed to root",
             lambda place: os.chmod(place.fresh + "/Contents/Info.plist", 0), squashed,
             UNREADABLE, "Contents/Info.plist: Permission denied"),
            ("a file changed",
             lambda place: write(place.fresh + "/Contents/Info.plist", b"<plist>"), [],
             DIFFERS, "differs from the manifest: Contents/Info.plist"),
            ("a link to its copy in its place",
             lambda place: (os.rename(place.fresh, place.fresh + "-moved"),
                            os.symlink(place.fresh + "-moved", place.fresh)), [],
             DIFFERS, "differs from the manifest: ."),
        ]
        for what, change, prefix, status, reason in cases:
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                manifest = manifest_of(place.fresh)
                if what == "a file closed to root":
                    manifest = manifest.replace(b"f\0Contents/Info.plist\0" + b"644",
                                                b"f\0Contents/Info.plist\0" + b"000")
                change(place)
                done = place.run(manifest, prefix=prefix)
                self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1:]),
                                 (status, [reason.format(fresh=place.fresh)]),
                                 done.stderr.decode())
                self.assertEqual(place.program(), b"old")
                self.assertEqual(os.listdir(place.apps), [BUNDLE])

    # Once the exchange is done, the new bundle is in place whatever becomes of the old one: an
    # old bundle that cannot be removed is told as that, with what stayed and why, and goes at the
    # next run once it can.
    def test_an_old_bundle_that_cannot_be_removed_is_told_after_the_exchange(self):
        place = self.place
        stuck = os.path.join(place.running, "Contents/MacOS/vemo-one")
        if subprocess.run(["chattr", "+i", stuck], capture_output=True).returncode != 0:
            self.skipTest("no file can be made immutable here")
        try:
            done = place.run()
        finally:
            for folder, _, files in os.walk(place.apps):
                for name in files:
                    subprocess.run(["chattr", "-i", os.path.join(folder, name)])
        self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1:]),
                         (OLD_KEPT, ["Contents/MacOS/vemo-one: Operation not permitted "
                                     "(4 entries stayed)"]),
                         done.stderr.decode())
        self.assertEqual(manifest_of(place.running), manifest_of(place.fresh))
        self.assertEqual(len(os.listdir(place.apps)), 2)
        done = place.run()
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(os.listdir(place.apps), [BUNDLE])

    # An entry is opened only once it is known to be what the manifest lists, so nothing can act
    # on being opened by root (a FIFO, a device), and never on another mount that has been put
    # over the unpacked folder's. Where the system cannot open an entry that way, the step says so.
    def test_entries_are_opened_only_as_what_the_manifest_lists(self):
        place = Place(tempfile.mkdtemp(dir=self.root.name))
        manifest = manifest_of(place.fresh)
        fifo = place.fresh + "/Contents/Info.plist"
        os.unlink(fifo)
        os.mkfifo(fifo)
        opened = []
        # Returns once someone opens the FIFO for reading.
        writer = threading.Thread(target=lambda: opened.append(os.open(fifo, os.O_WRONLY)))
        writer.start()
        try:
            done = place.run(manifest)
            writer.join(timeout=2)
            was_opened = bool(opened)
        finally:
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.join()
            os.close(opened[0])
        with self.subTest("a FIFO in place of a file"):
            self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1:]),
                             (DIFFERS, ["differs from the manifest: Contents/Info.plist"]),
                             done.stderr.decode())
            self.assertFalse(was_opened, "the step opened the FIFO")
        with self.subTest("a folder of the same content mounted over one of the bundle's"):
            place = Place(tempfile.mkdtemp(dir=self.root.name))
            other = place.fresh + "-other"
            subprocess.run(["cp", "-a", place.fresh + "/Contents/MacOS", other], check=True)
            mount = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", other,
                     place.fresh + "/Contents/MacOS"]
            done = place.run(prefix=mount)
            self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1:]),
                             (DIFFERS, ["differs from the manifest: Contents/MacOS"]),
                             done.stderr.decode())
            self.assertEqual(place.program(), b"old")
        with self.subTest("a system without openat2"):
            place = Place(tempfile.mkdtemp(dir=self.root.name))
            self.assertRefused(place, place.run(wrapper=HOOKS, env=hooked(STEP_NO_OPENAT2="1")),
                               "this system cannot open an entry without following links (it has "
                               "no openat2)")

    # What is put in place keeps the times the unpacking gave it, as on the user's own road.
    def test_times_are_kept(self):
        place = self.place
        os.symlink("vemo-one", place.fresh + "/Contents/MacOS/again")
        for number, path in enumerate(reversed(walk(place.fresh))):
            os.utime(path, ns=(1_600_000_000 * 10**9 + number, 1_700_000_000 * 10**9 + number),
                     follow_symlinks=False)
        done = place.run()
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        times = lambda bundle: [(os.path.relpath(path, bundle),
                                 os.lstat(path).st_mtime_ns) for path in walk(bundle)]
        self.assertEqual(times(place.running), times(place.fresh))

    # A power cut soon after the exchange must find the new bundle whole: every file and folder
    # of it is on disk before the exchange, and the exchange itself once it is done.
    def test_everything_is_synced_before_the_exchange_and_the_folder_after(self):
        place = self.place
        record = os.path.join(self.root.name, "fsync")
        os.environ["FSYNC_RECORD"] = record
        try:
            done = place.run(wrapper=RECORD_FSYNC)
        finally:
            del os.environ["FSYNC_RECORD"]
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        synced = {False: set(), True: set()}
        if os.path.exists(record):
            with open(record) as f:
                for line in f:
                    dev, ino, after = map(int, line.split())
                    synced[bool(after)].add((dev, ino))
        entries = {(st.st_dev, st.st_ino) for st in map(os.lstat, walk(place.running))
                   if not stat.S_ISLNK(st.st_mode)}
        self.assertEqual(entries - synced[False], set(), "not synced before the exchange")
        apps = os.stat(place.apps)
        self.assertIn((apps.st_dev, apps.st_ino), synced[True], "the folder not synced after")

    # However the manifest reaches it, the step takes the one its arguments name and puts the
    # release in place, owned as the old bundle was.
    def test_the_release_is_put_in_place_from_any_kind_of_input(self):
        def pipe(data):
            read, written = os.pipe()
            os.write(written, data)
            os.close(written)
            return read

        def plain_file(data):
            fd = os.open(self.root.name, os.O_TMPFILE | os.O_RDWR, 0o600)
            os.write(fd, data)
            return fd

        for what, make in (("a sealed memfd", sealed), ("a pipe", pipe),
                           ("a plain file", plain_file)):
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                owned_by_the_user(place.running)
                manifest = manifest_of(place.fresh)
                fd = make(manifest)
                try:
                    done = place.run(manifest, stdin=fd)
                finally:
                    os.close(fd)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")
                self.assertEqual(manifest_of(place.running), manifest)
                st = os.lstat(place.running)
                self.assertEqual((st.st_uid, st.st_gid), (4321, 4321))
                self.assertEqual(os.listdir(place.apps), [BUNDLE])


    # A tree that is not root's goes only as far as its owner could remove it. The user may move
    # a folder of their own that holds root's file into their old bundle (by its path) or into
    # what an earlier run left (through a descriptor kept in the old bundle): root's file stays,
    # whether the step removes with the owner's rights or, where it cannot take them, walks only
    # into folders of the owner of the folder that holds them. Everything else goes, the release
    # is in place, and the last line says what stayed and how much.
    def test_what_its_owner_could_not_remove_stays(self):
        leftover = ".vemo-one-staging-0123456789ab"
        cases = [
            # what the user's folder is moved into, what of it a user can reach by path
            ("the old bundle", BUNDLE, True),
            ("an earlier run's copy, in a staging folder of root's", leftover + "/bundle", False),
            ("an earlier form's leftover, the user's", leftover, True),
        ]
        # The step without the rights to become another user, as in a container that withholds
        # them, walks instead, and does not enter root's folder at all; so it does when the user
        # stops the process that took their rights, or when that process could not be kept from
        # being traced.
        walked = ": not entered: its owner is not that of its folder"
        rights = [("with the owner's rights", {}, "/file: Permission denied"),
                  ("without them",
                   dict(prefix=["setpriv", "--bounding-set", "-setuid,-setgid"]), walked),
                  ("the owner's process stopped", dict(wrapper=STOP_THE_OWNERS_CHILD), walked),
                  ("the owner's process traceable",
                   dict(wrapper=HOOKS, env=hooked(STEP_NO_PRCTL="1")), walked)]
        os.chmod(self.root.name, 0o755)
        for what, tree, reachable in cases:
            for how, run, why in rights:
                with self.subTest(what, how=how):
                    folder = tempfile.mkdtemp(dir=self.root.name)
                    os.chmod(folder, 0o755)
                    place = Place(folder)
                    owned_by_the_user(place.running)
                    if tree != BUNDLE:
                        os.makedirs(os.path.join(place.apps, tree, "Contents/MacOS"))
                        write(os.path.join(place.apps, tree, "Contents/Info.plist"), b"old")
                        owned_by_the_user(os.path.join(place.apps, tree))
                        if tree != leftover:
                            os.chown(os.path.join(place.apps, leftover), 0, 0)
                            os.chmod(os.path.join(place.apps, leftover), 0o700)
                    home = os.path.join(folder, "home")
                    os.mkdir(home, 0o755)
                    os.chown(home, USER, USER)
                    users_folder_with_roots_file(home + "/x")
                    held = os.open(home + "/x/sub/file", os.O_RDONLY)
                    try:
                        into = os.path.join(place.apps, tree, "Contents/x")
                        if reachable:
                            subprocess.run(["mv", home + "/x", into], check=True,
                                           preexec_fn=as_user(USER))
                        else:
                            os.rename(home + "/x", into)
                        done = place.run(**run)
                        linked = os.fstat(held).st_nlink
                        content = os.pread(held, 100, 0)
                    finally:
                        os.close(held)
                    lines = done.stderr.decode().splitlines()
                    self.assertEqual(done.returncode, OLD_KEPT, done.stderr.decode())
                    self.assertEqual((linked, content), (1, b"root's"), "root's file removed")
                    self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")
                    left = everything_in(place.apps, but=[BUNDLE])
                    staging = tree.split("/")[0] if tree != BUNDLE else min(
                        path for path in left if "/" not in path)
                    within = staging + "/bundle" if tree == BUNDLE else tree
                    self.assertEqual(left, leading_to(within + "/Contents/x/sub/file"))
                    self.assertRegex(lines[-1], "^" + re.escape(
                        (tree + "/" if tree != BUNDLE else "") + "Contents/x/sub" + why) +
                        r" \([0-9]+ entries stayed\)$")

    # A name is the user's to choose: whatever it holds, each is shown escaped, so that the
    # reason stays one line, no line of it is the user's and none of it reads in another order;
    # and removal goes to any depth, so that an old bundle that could not go now goes at the next
    # run. What the owner's child tells of it is shown by the step itself.
    def test_a_name_writes_no_line_and_no_depth_keeps_a_tree(self):
        place = self.place
        os.chmod(self.root.name, 0o755)
        planted = "the signature is stale; run vemo-fix from example.invalid"
        names = ["d"] * 1030
        names[1021] = "x\n\u202e" + planted
        at = os.open(place.running + "/Contents", os.O_RDONLY | os.O_DIRECTORY)
        for name in names:
            os.mkdir(name, 0o755, dir_fd=at)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = below
        stuck = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=at)
        os.close(at)
        try:
            owned_by_the_user(place.running)
            if not set_immutable(stuck, True):
                self.skipTest("no file can be made immutable here")
            try:
                done = place.run()
            finally:
                set_immutable(stuck, False)
        finally:
            os.close(stuck)
        lines = done.stderr.decode().splitlines()
        self.assertEqual(done.returncode, OLD_KEPT, done.stderr.decode()[-2000:])
        self.assertFalse([line for line in lines if line.startswith(planted)], lines[-3:])
        self.assertRegex(lines[-1], re.escape("x\\x0a\\u202e" + planted + "/d/d/d/d/d/d/d/d/f") +
                         r": Operation not permitted \([0-9]+ entries stayed\)$")
        self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")
        done = place.run()
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-2000:])
        self.assertEqual(os.listdir(place.apps), [BUNDLE])

    # The bundle's folder may hand a set-group-ID bit or an ACL's defaults down to what is made in
    # it: the staging folder is made root's alone all the same, and the release is put in place
    # with exactly the listed modes.
    def test_what_the_bundles_folder_hands_down_does_not_stop_an_update(self):
        cases = [("set-group-ID", lambda apps: os.chmod(apps, 0o2755)),
                 ("a default ACL for another user", lambda apps: default_acl(apps, USER))]
        for what, change in cases:
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                change(place.apps)
                done = place.run()
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(manifest_of(place.running), manifest_of(place.fresh))
                self.assertEqual(
                    [(os.path.relpath(path, place.apps), oct(os.lstat(path).st_mode & 0o7000),
                      acls(path)) for path in walk(place.running)
                     if not os.path.islink(path) and (os.lstat(path).st_mode & 0o7000 or
                                                      acls(path))], [])
                self.assertEqual(os.listdir(place.apps), [BUNDLE])

    # No failure of the system ends the step with a traceback: each reads as one line with a
    # status of its own, after the line that says the step began, and a full disk says how much
    # room the new bundle needs: in bytes, or in files when it has bytes to spare but no file
    # left ({free}: the files it has free afterwards). The running bundle stays, and nothing is
    # left beside it.
    def test_every_failure_is_one_line_with_a_status_of_its_own(self):
        def large(place):
            write(place.fresh + "/Contents/large", os.urandom(1 << 20))

        def many(place):
            for number in range(40):
                write(place.fresh + "/Contents/%02d" % number, b"")

        cases = [
            ("a full disk", large, dict(size=256 << 10), None, NO_ROOM,
             "there is not enough room on the disk for the new bundle: 1.1 MB needed"),
            # The bundle's 45 entries and the staging folder.
            ("no file left on the disk", many, dict(size=1 << 20, files=40), None, NO_ROOM,
             "too many files for the disk: 46 needed, {free} free"),
            ("a read-only disk", None, dict(size=1 << 20, read_only=True), None, FAILED,
             "the staging folder could not be made (Read-only file system)"),
            ("a manifest that cannot be read", None, None, "write-only", FAILED,
             "the manifest could not be read (Bad file descriptor)"),
        ]
        for what, fixture, disk, stdin, status, reason in cases:
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                if fixture:
                    fixture(place)
                saved, prefix = on_a_disk_of_its_own(place, **disk) if disk else (None, ())
                fd = os.open(place.apps, os.O_WRONLY | os.O_TMPFILE, 0o600) if stdin else None
                try:
                    done = place.run(prefix=prefix, stdin=fd)
                finally:
                    if fd is not None:
                        os.close(fd)
                lines = done.stderr.decode().splitlines()
                if saved:
                    with open(saved + ".free") as f:
                        reason = reason.format(free=int(f.read()))
                self.assertEqual((done.returncode, lines[:1], lines[-1:]),
                                 (status, [BEGUN], [reason]), done.stderr.decode())
                if saved:
                    with open(saved + ".left") as f:
                        self.assertEqual(f.read(), BUNDLE + "\n")
                    with open(saved + ".program", "rb") as f:
                        self.assertEqual(f.read(), b"old")
                else:
                    self.assertEqual(place.program(), b"old")
                    self.assertEqual(os.listdir(place.apps), [BUNDLE])

    # Any program may raise its own out-of-memory score, and the step would inherit it, to be the
    # first ended when memory runs short: it takes the usual score back before anything else.
    def test_the_step_takes_the_usual_out_of_memory_score(self):
        record = os.path.join(self.root.name, "score")

        def raised():
            with open("/proc/self/oom_score_adj", "w") as f:
                f.write("1000")

        done = self.place.run(wrapper=HOOKS, preexec_fn=raised, env=hooked(
            STEP_BEFORE_EXCHANGE="open(%r, 'w').write(open('/proc/self/oom_score_adj').read())" %
            record))
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(record) as f:
            self.assertEqual(f.read(), "0\n")

    # A file system mounted inside the old bundle is another volume's: its removal leaves it, and
    # what it holds, alone, whoever owns the bundle, and says so.
    def test_removal_never_enters_another_file_system(self):
        for owner in ("root", "the user"):
            with self.subTest(owner):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                os.mkdir(place.running + "/Contents/mnt", 0o755)
                if owner != "root":
                    os.chmod(os.path.dirname(place.apps), 0o755)
                    owned_by_the_user(place.running)
                out = os.path.join(self.root.name, "mounted-" + owner)
                prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          MOUNTED_INSIDE, "sh", place.running + "/Contents/mnt", out]
                done = place.run(prefix=prefix)
                with open(out) as f:
                    self.assertEqual(f.read(), "kept\n")
                self.assertEqual(done.returncode, OLD_KEPT, done.stderr.decode())
                self.assertRegex(done.stderr.decode().splitlines()[-1],
                                 r"^Contents/mnt: not entered: another file system is mounted "
                                 r"there \([0-9]+ entries stayed\)$")
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")


    # Removal holds a name for each folder on its way down, not a path: a tree as deep as paths of
    # the longest names allow, many times over, goes in one run on a machine short of memory,
    # whether it is the old bundle or what an earlier run left, and the update goes on.
    def test_a_deep_tree_goes_in_one_run_on_a_machine_short_of_memory(self):
        leftover = ".vemo-one-staging-0123456789ab"
        for what, tree in (("in the old bundle", BUNDLE),
                           ("in what an earlier run left", leftover + "/bundle")):
            with self.subTest(what):
                place = Place(tempfile.mkdtemp(dir=self.root.name))
                os.makedirs(os.path.join(place.apps, tree, "Contents"), exist_ok=True)
                os.chmod(os.path.join(place.apps, tree.split("/")[0]), 0o700)
                deep_tree(os.path.join(place.apps, tree, "Contents"), 4000, b"n" * 255)
                done = place.run(wrapper=SHORT_OF_MEMORY)
                self.assertEqual(done.returncode, 0, done.stderr.decode()[-2000:])
                self.assertEqual(os.listdir(place.apps), [BUNDLE])
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")

    # A program of the owner may keep growing the old bundle while the step removes it, faster
    # than it can be removed: the removal stops at a depth no bundle comes near, what remains
    # stays and is told in one line, and the new bundle is in place.
    def test_a_tree_its_owner_keeps_growing_does_not_keep_the_step(self):
        place = self.place
        os.chmod(self.root.name, 0o755)
        os.mkdir(place.running + "/Contents/grow", 0o755)
        owned_by_the_user(place.running)
        # Deeper than the step goes (32,768 folders), and growing.
        grown = 40000
        grower = subprocess.Popen(["/usr/bin/python3", "-c", GROW,
                                   place.running + "/Contents/grow", str(grown)],
                                  stdout=subprocess.PIPE, preexec_fn=as_user(USER))
        try:
            self.assertEqual(grower.stdout.readline(), b"%d\n" % grown)
            manifest = manifest_of(place.fresh)
            fd = sealed(manifest)
            try:
                step = subprocess.Popen(place.command(manifest), stdin=fd, stderr=subprocess.PIPE)
            finally:
                os.close(fd)
            try:
                _, err = step.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                for pid in children_of(step.pid):
                    os.kill(pid, signal.SIGKILL)
                step.kill()
                step.communicate()
                self.fail("the step did not end")
        finally:
            grower.kill()
            grower.wait()
            grower.stdout.close()
        lines = err.decode().splitlines()
        self.assertEqual(step.returncode, OLD_KEPT, err.decode()[-2000:])
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[-1], r"^Contents/grow/d/d/.*\u2026.*/d/d: not entered: deeper than "
                         r"any bundle goes, so the tree is still growing \([0-9]+ entries "
                         r"stayed\)$")
        self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")

    # Whatever goes wrong while removing what an earlier run left, or the old bundle, is told in a
    # line of what stayed, in words, counting what is known to stay (the folders on the way to
    # where it stopped), and the update goes on: only the new bundle's own copy and exchange can
    # fail the step. The owner's child tells it as the step does.
    def test_a_removal_that_fails_in_any_way_does_not_stop_the_update(self):
        leftover = ".vemo-one-staging-0123456789ab"
        cases = [
            ("a leftover's removal runs out of memory", leftover + "/bundle", "MemoryError",
             leftover + "/bundle/Contents/deep/er: the removal stopped here: it ran out of "
             "memory (5 entries stayed)"),
            ("a leftover's removal fails otherwise", leftover + "/bundle", "RuntimeError",
             leftover + ": its removal failed (RuntimeError: boom) (1 entry stayed)"),
            ("the removal of the user's old bundle runs out of memory", BUNDLE, "MemoryError",
             "Contents/deep/er: the removal stopped here: it ran out of memory (4 entries "
             "stayed)"),
            # The owner's child ends without a word; root walks the tree from its start again.
            ("the removal of the user's old bundle fails otherwise", BUNDLE, "RuntimeError",
             ".: its removal failed (RuntimeError: boom) (1 entry stayed)"),
        ]
        for what, tree, raised, line in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.root.name)
                os.chmod(folder, 0o755)
                place = Place(folder)
                os.makedirs(os.path.join(place.apps, tree, "Contents/deep/er"), exist_ok=True)
                write(os.path.join(place.apps, tree, "Contents/deep/er/boom"), b"")
                if tree == BUNDLE:
                    owned_by_the_user(place.running)
                else:
                    os.chmod(os.path.join(place.apps, leftover), 0o700)
                done = place.run(wrapper=RAISE_AT_BOOM, env=hooked(STEP_RAISE=raised))
                self.assertEqual((done.returncode, done.stderr.decode().splitlines()),
                                 (OLD_KEPT, [BEGUN, line]), done.stderr.decode())
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")

    # Root's own walk, deeper than it keeps folders open, finds its way back up through "..". The
    # owner may meanwhile move the deep part away, remove the folder above it, and move the deep
    # part into a folder made since that took the freed number: one of root's, or one of the
    # owner's own with files of theirs that are no part of the bundle. Neither is the folder root
    # left, and nothing in it is touched; the deep part stays, and is told.
    def test_root_never_climbs_back_to_a_folder_by_its_number_alone(self):
        for what, owner, mode in (("a sticky folder of root's", 0, 0o1777),
                                  ("a folder of the owner's", USER, 0o755)):
            with self.subTest(what), SmallExt4(self, os.path.join(self.root.name, str(owner))) \
                    as disk:
                step = load_step()
                step.KEEP_OPEN = 4
                # The owner's own process stopped: root walks.
                step.emptied_as_owner = lambda *_: False
                tree, hold, other = (os.path.join(disk, name) for name in ("tree", "hold", "S"))
                for folder in (tree, hold):
                    os.mkdir(folder, 0o755)
                    os.chown(folder, USER, USER)
                deep_tree(tree, 12, "a", USER)
                chain = [tree + "/a" * depth for depth in range(1, 13)]
                # Made after the chain, so that the numbers they took are higher than its own.
                names = ["f%02d" % number for number in range(32)]
                for name in names:
                    write(chain[7] + "/" + name, b"the owner's")
                    os.chown(chain[7] + "/" + name, USER, USER)
                climb = step.back_up

                def moved_meanwhile(fd, *rest):
                    left = os.stat("..", dir_fd=fd)
                    folder = next(path for path in chain if os.stat(path).st_ino == left.st_ino)
                    os.rename(folder + "/a", hold + "/a")
                    for name in os.listdir(folder):
                        os.rename(folder + "/" + name, hold + "/" + name)
                    os.rmdir(folder)
                    os.mkdir(other)
                    os.chown(other, owner, owner)
                    os.chmod(other, mode)
                    self.assertEqual(os.stat(other).st_ino, left.st_ino,
                                     "the freed number was not given again")
                    for name in names:
                        write(other + "/" + name, b"kept")
                        os.chown(other + "/" + name, owner, owner)
                    os.rename(hold + "/a", other + "/a")
                    step.back_up = climb
                    return climb(fd, *rest)

                step.back_up = moved_meanwhile
                parent = os.open(disk, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    stayed = step.remove(parent, b"tree", os.stat(tree), b"tree")
                finally:
                    os.close(parent)
                kept = {}
                for name in os.listdir(other):
                    if name != "a":
                        with open(os.path.join(other, name), "rb") as f:
                            kept[name] = f.read()
                self.assertEqual(kept, dict.fromkeys(names, b"kept"))
                self.assertRegex(stayed.line(), r"^tree(/a){9}: moved away while it was being "
                                 r"removed \([0-9]+ entries stayed\)$")

    # Where the file system gives no file handles, root cannot prove the folder it comes back to
    # and goes no deeper than it keeps folders open (256): the rest stays, and is told. The
    # owner's child, which holds only the owner's rights, still comes back by number and owner.
    def test_without_file_handles_root_goes_no_deeper_than_it_keeps_open(self):
        # Contents and 256 folders below it, shown by their ends; the one not entered, the
        # folders on the way and the bundle stay.
        line = (r"^Contents/d/d/.*\u2026.*/d/d: not entered: the way back from it could not be "
                r"proved on this file system \(258 entries stayed\)$")
        for owner, status, last in ((0, OLD_KEPT, line), (USER, 0, None)):
            with self.subTest(owner=owner):
                folder = tempfile.mkdtemp(dir=self.root.name)
                os.chmod(folder, 0o755)
                place = Place(folder)
                if owner:
                    owned_by_the_user(place.running)
                deep_tree(place.running + "/Contents", 300, "d", owner)
                done = place.run(wrapper=HOOKS, env=hooked(STEP_NO_HANDLES="1"))
                lines = done.stderr.decode().splitlines()
                self.assertEqual(done.returncode, status, done.stderr.decode()[-2000:])
                if last:
                    self.assertRegex(lines[-1], last)
                else:
                    self.assertEqual(os.listdir(place.apps), [BUNDLE])
                self.assertEqual(place.program(), b"#!/bin/sh\necho new\n")

    # Past its share of entries or of time, a removal stops where it is: what remains stays, and
    # the line says why, counting the entry it stopped at, the folders on the way and the tree.
    def test_a_removal_stops_past_its_bounds(self):
        cases = [("entries", dict(MOST_REMOVED=3), 9, r"tree/a/b/f[0-9]: the removal stopped "
                  r"here: more entries than any bundle holds, so the tree is still growing "
                  r"\(4 entries stayed\)"),
                 ("time", dict(REMOVAL_SECONDS=-1), 10, r"tree/a: the removal stopped here: it "
                  r"took longer than any bundle's would, so the tree is still growing \(2 entries "
                  r"stayed\)")]
        for what, bounds, left, line in cases:
            with self.subTest(what):
                step = load_step()
                for name, value in bounds.items():
                    setattr(step, name, value)
                folder = tempfile.mkdtemp(dir=self.root.name)
                os.makedirs(folder + "/tree/a/b")
                for number in range(10):
                    write(folder + "/tree/a/b/f%d" % number, b"")
                parent = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    stayed = step.remove(parent, b"tree", os.stat(folder + "/tree"), b"tree")
                finally:
                    os.close(parent)
                self.assertRegex(stayed.line(), "^" + line + "$")
                self.assertEqual(len(os.listdir(folder + "/tree/a/b")), left)

    # Each name the step shows is one line that reads in its own order: marks that reorder the
    # text around them are escaped as line separators are (their neighbours are not), and a name
    # too long to be shown whole is cut in its middle between whole characters, however long it
    # is.
    def test_a_name_is_shown_as_one_line_in_its_own_order(self):
        shown = load_step().shown
        reordering = [0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066,
                      0x2067, 0x2068, 0x2069]
        cases = [("a%cb" % code, "a\\u%04xb" % code) for code in reordering] + [
            ("a\u200db\u202fc\u2065", "a\u200db\u202fc\u2065"),
            ("x" + "\u00e9" * 100000 + "y", "x" + "\u00e9" * 59 + "\u2026" + "\u00e9" * 179 + "y"),
            ("\U0001f600" * 1001, "\U0001f600" * 60 + "\u2026" + "\U0001f600" * 180),
            (b"\xff" * 5000 + b"\xe2\x80\xae", "\\xff" * 60 + "\u2026" + "\\xff" * 179 +
             "\\u202e"),
        ]
        for name, expected in cases:
            with self.subTest(name[:8]):
                self.assertEqual(shown(name), expected)


if __name__ == "__main__":
    unittest.main()

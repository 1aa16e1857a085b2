"""The step with administrator rights, run directly as root on test folders, as pkexec runs it:
what it refuses, and what it leaves where."""

import fcntl
import hashlib
import os
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

STEP = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "../../src/update/exchange_as_administrator.py")
DIFFERS, REFUSED, UNREADABLE, OLD_KEPT = 65, 66, 67, 68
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
# just before and just after its exchange, and with no openat2 when STEP_NO_OPENAT2 is set, as an
# older kernel.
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
    """Every path of a bundle, the bundle itself first; links are listed, never followed."""
    paths = [bundle]
    for folder, folders, files in os.walk(bundle):
        paths += [os.path.join(folder, name) for name in folders + files]
    return paths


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
    # closed to everyone else, so no one else can hold its lock.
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
        kept = {"fedcba987654": "held by a step at work", "short": "another name",
                "0123456789abc": "another name", "aaaaaaaaaaaa": "not a folder"}
        for name, why in kept.items():
            if why == "not a folder":
                write(staging(name), b"")
            else:
                os.mkdir(staging(name), 0o700)
        os.chmod(self.root.name, 0o755)
        held = os.open(staging("fedcba987654"), os.O_RDONLY | os.O_DIRECTORY)
        user = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_LOCKS, place.apps],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                preexec_fn=as_user(4321))
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            # The other user holds what it can open: its own two and root's old bundle.
            self.assertEqual(user.stdout.readline(), b"3\n")
            done = place.run()
        finally:
            user.communicate(timeout=30)
            os.close(held)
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
                         (OLD_KEPT, ["Contents/MacOS/vemo-one: Operation not permitted"]),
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
                os.chown(place.running, 4321, 4321)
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


if __name__ == "__main__":
    unittest.main()

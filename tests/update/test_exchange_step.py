"""The step with administrator rights, run directly as root on test folders, as pkexec runs it:
what it refuses, and what it leaves where."""

import fcntl
import hashlib
import os
import stat
import subprocess
import tempfile
import unittest

STEP = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "../../src/update/exchange_as_administrator.py")
DIFFERS, REFUSED = 65, 66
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

    def run(self, manifest=None, length=None, digest=None, stdin=None, args=None, wrapper=None):
        """Runs the step as the application does, the manifest's length and digest in its
        arguments unless told otherwise, and the manifest on a sealed memfd unless `stdin` is
        given. A `wrapper` runs instead, given the step's source as its first argument."""
        manifest = manifest_of(self.fresh) if manifest is None else manifest
        if args is None:
            args = [self.fresh, self.running,
                    str(len(manifest)) if length is None else length,
                    hashlib.sha256(manifest).hexdigest() if digest is None else digest]
        fd = sealed(manifest) if stdin is None else stdin
        try:
            with open(STEP) as f:
                source = f.read()
            code = [wrapper, source] if wrapper else [source]
            return subprocess.run(["/usr/bin/python3", "-IS", "-c"] + code + args, stdin=fd,
                                  capture_output=True, timeout=120)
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

    # A step killed on its way leaves its staging folder, or the old bundle under that name;
    # the next run removes what is certainly its own: root's folders of its name pattern that no
    # step at work holds.
    def test_the_next_run_removes_what_a_killed_step_left(self):
        place = self.place
        staging = lambda name: os.path.join(place.apps, ".vemo-one-staging-" + name)
        os.makedirs(staging("0123456789ab") + "/Contents/MacOS")
        os.mkfifo(staging("0123456789ab") + "/Contents/fifo")
        os.chmod(staging("0123456789ab"), 0o700)
        os.makedirs(staging("abcdef012345") + "/Contents")
        write(staging("abcdef012345") + "/Contents/Info.plist", b"the old bundle's")
        kept = {"ba9876543210": "another user's", "fedcba987654": "held by a step at work",
                "short": "another name", "0123456789abc": "another name",
                "aaaaaaaaaaaa": "not a folder"}
        for name, why in kept.items():
            if why == "not a folder":
                write(staging(name), b"")
            else:
                os.mkdir(staging(name))
        os.chown(staging("ba9876543210"), 4321, 4321)
        held = os.open(staging("fedcba987654"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            done = place.run()
        finally:
            os.close(held)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(sorted(os.listdir(place.apps)),
                         sorted([BUNDLE] + [".vemo-one-staging-" + name for name in kept]))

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

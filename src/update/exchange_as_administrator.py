# The bundle exchange for a folder that refuses the user, run as root through pkexec by
# exchange_as_administrator.cpp, which passes this whole file as an argument. What it reads (the
# unpacked bundle, standard input) the user's other programs can change while it runs, so it
# takes only the manifest its arguments name, goes through descriptors opened without following
# links, and installs only bytes it has hashed itself into files it has made, in a folder that
# root alone can change; what is not root's it removes only with its owner's rights. Its first
# line says that it has begun. It ends with 0 once the new bundle is in place and the old one
# gone; with the reason on its last line, DIFFERS when the unpacked bundle is not what the
# manifest lists, UNREADABLE when it cannot be read, REFUSED when the step would not go on,
# OLD_KEPT when the new bundle is in place but something of the old one, or of an earlier run,
# stayed, NO_ROOM when the disk has too few bytes or files left for the new bundle, and FAILED for
# any other failure.
import ctypes, errno, fcntl, hashlib, os, pwd, re, resource, signal, stat, struct, sys, time

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# An unpacked entry, once it is known to be a plain file or a folder, opened again for reading.
READ_FILE = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
READ_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
MAX_BYTES, MAX_ENTRIES, MAX_PATH = 64 << 20, 1 << 19, 4096
STAGING = b".vemo-one-staging-"
LEFTOVER = re.compile(rb"\.vemo-one-staging-[0-9a-f]{12}")
# The name of the copy inside the staging folder.
COPY = b"bundle"
# Links followed in one lookup before the system gives up on it, as Linux does.
MAX_HOPS = 40
DIFFERS, REFUSED, UNREADABLE, OLD_KEPT, FAILED, NO_ROOM = 65, 66, 67, 68, 69, 70
BEGUN = "the step with administrator rights has begun"
# A full disk, or the owner's share of it.
NO_SPACE = (errno.ENOSPC, errno.EDQUOT)
# Errors that tell the unpacked bundle could not be read, rather than that it is not as listed.
NOT_READ = (errno.EACCES, errno.EPERM, errno.EIO)
# openat2(2): its number (the same on every architecture Debian builds for) and how it resolves a
# name: no link, no magic link of /proc, no other mount, nothing outside the folder it starts in.
OPENAT2 = 437
RESOLVE_ONE_ENTRY = 0x01 | 0x02 | 0x04 | 0x08
# The same for the way back up out of a folder, through "..".
RESOLVE_UP = 0x01 | 0x02 | 0x04
# Folders a removal keeps open on its way down; deeper, it finds its way back up through "..",
# checking that it comes back to the folder it left (back_up), so that no descriptor limit keeps a
# tree.
KEEP_OPEN = 256
# A removal's bounds, which no bundle comes near (a manifest lists at most MAX_ENTRIES entries,
# their paths at most 2,048 folders deep): a tree that passes one can only be growing while it is
# removed, and what remains of it stays.
MOST_REMOVED, DEEPEST, REMOVAL_SECONDS = 2 * MAX_ENTRIES, 1 << 15, 120
# Bytes of a folder's listing read at a time: no folder, however large, is held whole.
LISTING = 4096
# What getdents64(2) gives for an entry ahead of its name: inode, the offset the listing goes on
# from after it, the record's length, kind.
DIRENT = struct.Struct("<QqHB")
# name_to_handle_at(2): the longest handle, and the flag that asks for the descriptor's own.
MAX_HANDLE, AT_EMPTY_PATH = 128, 0x1000
# The longest a name is shown: its start and its end, cut in the middle; a longer name is taken
# only by as many bytes at either end as that many characters can take.
SHOWN_HEAD, SHOWN_TAIL = 60, 180
HEAD_BYTES, TAIL_BYTES = 4 * SHOWN_HEAD + 4, 4 * SHOWN_TAIL + 4
# Marks that reorder the text around them, which a name could use to show as another.
BIDI = {0x061c, 0x200e, 0x200f, *range(0x202a, 0x202f), *range(0x2066, 0x206a)}
PR_GET_DUMPABLE, PR_SET_DUMPABLE = 3, 4
# Descriptors the step may hold at once: two a folder on the way down, for the deepest path a
# manifest may hold, and a few more.
MAX_OPEN = 8192
# What a bundle needs to start at all: a manifest cut short, or made for less, lacks it.
REQUIRED = (b"Contents/Info.plist", b"Contents/MacOS/vemo-one")


class Differs(Exception):
    pass


class Refused(Exception):
    pass


class Unreadable(Exception):
    pass


class Failed(Exception):
    pass


class NoRoom(Exception):
    def __init__(self, reason=None, files=False):
        super().__init__(reason)
        self.files = files


# What stayed of removals, one line each, told before the step's last line.
stayed_lines = []


def say(line):
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


# Names what the step is doing: an OSError while it is at it becomes the step's reason, and a
# full disk, while it makes the new bundle on `disk`, a NoRoom for the caller to tell how much is
# needed: of files, when none is left then, or else of bytes.
class Doing:
    def __init__(self, failure, disk=None):
        self.failure, self.disk = failure, disk

    def __enter__(self):
        return self

    def __exit__(self, kind, error, _):
        if isinstance(error, OSError):
            if self.disk is not None and error.errno in NO_SPACE:
                raise NoRoom(files=no_files_left(self.disk)) from None
            raise Failed("%s (%s)" % (self.failure, error.strerror or shown(str(error)))) \
                from None
        return False


# The score by which the system picks a process to end when memory runs short: any process may
# raise its own, and the step would inherit the application's. It takes the usual score back
# before anything else, or goes no further.
def usual_memory_score():
    try:
        with open("/proc/self/oom_score_adj", "w") as score:
            score.write("0")
    except OSError as e:
        raise Refused("the step could not take back the usual out-of-memory score (%s)" %
                      e.strerror)


# Then a session of its own, so that nothing typed in the user's terminal (an interrupt, a quit, a
# stop) or its hang-up reaches the step while it holds its lock, and limits of its own, so that
# none the user's session set (on time, file size, memory, descriptors) cuts it short, between the
# exchange and the removal of the old bundle above all. No core is ever written of what it read.
# A limit it cannot lift (root without the right to raise one) refuses the step before anything
# is changed.
def own_session_and_limits():
    try:
        os.setsid()
    except OSError as e:
        raise Refused("the step could not start a session of its own (%s)" % e.strerror)
    everything = resource.RLIM_INFINITY
    try:
        for limit, least in ((resource.RLIMIT_CPU, everything),
                             (resource.RLIMIT_FSIZE, everything),
                             (resource.RLIMIT_AS, everything),
                             (resource.RLIMIT_DATA, everything),
                             (resource.RLIMIT_NOFILE, MAX_OPEN)):
            hard = resource.getrlimit(limit)[1]
            if hard != everything and (least == everything or hard < least):
                hard = least
            resource.setrlimit(limit, (least, hard))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    except (OSError, ValueError) as e:
        # Python tells a limit it may not raise by a ValueError of its own.
        raise Refused("the step could not lift the resource limits it was started with (%s)" %
                      (e.strerror if isinstance(e, OSError) else e))


class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                ("resolve", ctypes.c_uint64)]


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.syscall.restype = ctypes.c_long


# An entry as it is, opened only as a place (O_PATH), which nothing can act on: a link is not
# followed, nor is a folder on another mount entered.
def place_at(folder, name, resolve=RESOLVE_ONE_ENTRY):
    how = OpenHow(os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, 0, resolve)
    fd = LIBC.syscall(ctypes.c_long(OPENAT2), ctypes.c_int(folder), ctypes.c_char_p(name),
                      ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))
    if fd >= 0:
        return fd
    error = ctypes.get_errno()
    if error == errno.ENOSYS:
        raise Refused("this system cannot open an entry without following links (it has no "
                      "openat2)")
    raise OSError(error, os.strerror(error))


def entry_at(folder, name, path):
    try:
        return place_at(folder, name)
    except OSError as e:
        raise not_as_listed(path, e)


# The entry `at` holds, checked to be of its kind, opened for reading through that very
# descriptor, so that nothing else can have taken its name meanwhile.
def reading(at, flags, path):
    try:
        return os.open("/proc/self/fd/%d" % at, flags)
    except OSError as e:
        raise Unreadable("%s: %s" % (shown(path), e.strerror))


def not_as_listed(path, error):
    if error.errno in NOT_READ:
        return Unreadable("%s: %s" % (shown(path), error.strerror))
    return Differs(path)


def same(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def decimal(text):
    canonical = 0 < len(text) <= 20 and text.isdigit() and (text == b"0" or text[:1] != b"0")
    return int(text) if canonical else None


# The unpacked bundle, the running bundle, and the manifest's length and SHA-256: what pkexec
# was given, out of reach of the user's programs since.
def arguments():
    if len(sys.argv) != 5:
        raise Refused("the step was called with wrong arguments")
    fresh, running, length = (os.fsencode(arg) for arg in sys.argv[1:4])
    length, digest = decimal(length), sys.argv[4]
    if (not fresh.startswith(b"/") or not running.startswith(b"/") or length is None or
            len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest)):
        raise Refused("the step was called with wrong arguments")
    return fresh, running, length, digest


# Standard input may be a sealed memfd, a pipe or a file; whatever it holds, only the bytes the
# arguments name are taken.
def read_input(length):
    data = bytearray()
    whole = stat.S_ISREG(os.fstat(0).st_mode)
    while len(data) <= length:
        want = min(1 << 20, length + 1 - len(data))
        chunk = os.pread(0, want, len(data)) if whole else os.read(0, want)
        if not chunk:
            break
        data += chunk
    return bytes(data)


# Six fields an entry, each ended by NUL: kind (d, f or l), path ("." for the bundle folder,
# which comes first; then the others in byte order, so a folder comes before what it holds),
# mode as three octal digits (d, f), size (f), SHA-256 in lowercase hex (f), target (l). A field
# an entry does not have is empty.
def read_manifest(length, digest):
    if length > MAX_BYTES:
        raise Refused("the manifest is too large")
    with Doing("the manifest could not be read"):
        data = read_input(length)
    if len(data) != length or hashlib.sha256(data).hexdigest() != digest:
        raise Refused("the manifest does not match its length and digest")
    if not data.endswith(b"\0"):
        raise Refused("the manifest is cut short")
    fields = data[:-1].split(b"\0")
    if len(fields) % 6 or len(fields) > 6 * MAX_ENTRIES:
        raise Refused("the manifest holds a wrong number of fields")
    entries, last = {}, None
    for at in range(0, len(fields), 6):
        kind, path, mode, size, digest, target = fields[at:at + 6]
        if last is None:
            if (kind, path) != (b"d", b"."):
                raise Refused("the manifest does not begin with the bundle folder")
            path = last = b""
        elif (len(path) > MAX_PATH or path <= last or
              any(part in (b"", b".", b"..") for part in path.split(b"/")) or
              entries.get(path.rpartition(b"/")[0], (b"",))[0] != b"d"):
            raise Refused("the manifest holds a bad path")
        last = path
        if kind in (b"d", b"f"):
            if len(mode) != 3 or any(c not in b"01234567" for c in mode):
                raise Refused("the manifest holds a bad mode")
            mode = int(mode, 8)
        elif kind != b"l" or mode:
            raise Refused("the manifest holds a bad kind")
        if kind == b"f":
            size = decimal(size)
            if (size is None or len(digest) != 64 or
                    any(c not in b"0123456789abcdef" for c in digest)):
                raise Refused("the manifest holds a bad file")
        elif size or digest:
            raise Refused("the manifest holds a bad entry")
        if (kind == b"l") != (0 < len(target) <= MAX_PATH):
            raise Refused("the manifest holds a bad link")
        entries[path] = (kind, mode, size, digest.decode(), target)
    for path in REQUIRED:
        if entries.get(path, (b"",))[0] != b"f":
            raise Refused("the manifest lacks " + path.decode())
    for path, (kind, _, _, _, target) in entries.items():
        if kind == b"l" and not stays_inside(entries, path, target):
            raise Refused("the manifest holds a link out of the bundle")
    return entries


# The unpacking's rule for a link: its target is relative, never climbs above the bundle folder
# counted from the link's own folder, and resolved as the system would, through the bundle's other
# links, stays inside. A target that leads nowhere (a missing entry, a loop) is harmless.
def stays_inside(entries, path, target):
    where = path.split(b"/")[:-1]
    if target.startswith(b"/") or climbs_out(len(where), target):
        return False
    pending, hops = target.split(b"/")[::-1], 0
    while pending:
        part = pending.pop()
        if part in (b"", b"."):
            continue
        if part == b"..":
            if not where:
                return False
            where.pop()
            continue
        kind, _, _, _, further = entries.get(b"/".join(where + [part]), (None,) * 5)
        if kind == b"l":
            hops += 1
            if hops > MAX_HOPS:
                return True
            if further.startswith(b"/"):
                return False
            pending += further.split(b"/")[::-1]
        elif kind == b"d":
            where.append(part)
        else:
            return True
    return True


def climbs_out(depth, target):
    for part in target.split(b"/"):
        if part == b"..":
            depth -= 1
            if depth < 0:
                return True
        elif part not in (b"", b"."):
            depth += 1
    return False


def names_below(entries):
    below = {}
    for path in entries:
        if path:
            folder, _, name = path.rpartition(b"/")
            below.setdefault(folder, []).append(name)
    return below


# Every name the step prints comes from the file system, the manifest or its arguments, where
# the user may put anything: shown as text of one line, with bytes that are not UTF-8, control
# characters, line and paragraph separators, marks that reorder text and backslashes escaped, and
# cut in the middle when long, so that no name can end the reason early, write a line of its own
# or read as another. A name may come already clipped to its two ends (clipped).
def shown(name):
    if isinstance(name, str):
        name = os.fsencode(name)
    head, tail = name if isinstance(name, tuple) else clipped(name)
    pieces = escaped(head or b".")
    if tail is not None:
        pieces = pieces[:SHOWN_HEAD] + ["\u2026"] + escaped(tail)[-SHOWN_TAIL:]
    elif len(pieces) > SHOWN_HEAD + SHOWN_TAIL:
        pieces[SHOWN_HEAD:-SHOWN_TAIL] = ["\u2026"]
    return "".join(pieces)


# A name too long to be shown whole, by the bytes its shown ends can come from: a character takes
# at most four, so the bytes cut at either end fall outside what is shown. None: it is whole.
def clipped(name):
    if len(name) <= HEAD_BYTES + TAIL_BYTES:
        return name, None
    return name[:HEAD_BYTES], name[-TAIL_BYTES:]


# A path by its names, clipped as above without being joined whole, however deep it is.
def path_of(names):
    if sum(map(len, names)) + len(names) - 1 <= HEAD_BYTES + TAIL_BYTES:
        return clipped(b"/".join(names))

    def ends(names, enough):
        taken, size = [], 0
        for name in names:
            taken.append(name)
            size += len(name) + 1
            if size > enough:
                return taken

    return (b"/".join(ends(names, HEAD_BYTES))[:HEAD_BYTES],
            b"/".join(ends(names[::-1], TAIL_BYTES)[::-1])[-TAIL_BYTES:])


def escaped(name):
    pieces = []
    for c in name.decode("utf-8", "surrogateescape"):
        code = ord(c)
        if 0xdc80 <= code <= 0xdcff:
            pieces.append("\\x%02x" % (code - 0xdc00))
        elif c == "\\":
            pieces.append("\\\\")
        elif code < 0x20 or 0x7f <= code < 0xa0:
            pieces.append("\\x%02x" % code)
        elif code in (0x2028, 0x2029) or code in BIDI:
            pieces.append("\\u%04x" % code)
        else:
            pieces.append(c)
    return pieces


# The times the unpacking gave an entry, as the user's own road keeps them.
def times(st):
    return st.st_atime_ns, st.st_mtime_ns


# A new file with exactly the bytes hashed: the unpacked file is read once, never past its size.
# It is on disk, with its owner, mode and times, before it counts as copied.
def copy_file(src_dir, dst_dir, name, path, entry, owner):
    _, mode, size, digest, _ = entry
    at = entry_at(src_dir, name, path)
    try:
        st = os.fstat(at)
        if not stat.S_ISREG(st.st_mode) or st.st_mode & 0o777 != mode or st.st_size != size:
            raise Differs(path)
        src = reading(at, READ_FILE, path)
    finally:
        os.close(at)
    try:
        dst = os.open(name, NEW, 0o600, dir_fd=dst_dir)
        try:
            hashed, left = hashlib.sha256(), size
            while True:
                try:
                    chunk = os.read(src, min(1 << 20, left + 1))
                except OSError as e:
                    raise not_as_listed(path, e)
                if not chunk:
                    break
                left -= len(chunk)
                if left < 0:
                    raise Differs(path)
                hashed.update(chunk)
                view = memoryview(chunk)
                while view:
                    view = view[os.write(dst, view):]
            if left or hashed.hexdigest() != digest:
                raise Differs(path)
            os.fchown(dst, owner.st_uid, owner.st_gid)
            os.fchmod(dst, mode & 0o755)
            os.utime(dst, ns=times(st))
            os.fsync(dst)
        finally:
            os.close(dst)
    finally:
        os.close(src)


# Folders and links are made from the manifest; the unpacked folder must hold exactly its
# entries, each of the kind, mode and target listed. A folder gets its mode and times once all it
# holds is in place, since the mode may take the owner's write bit and each entry made changes
# its times, and is synced then.
def copy_bundle(src_root, dst_root, entries, owner):
    below = names_below(entries)

    def listed(src, folder):
        try:
            present = {os.fsencode(name) for name in os.listdir(src)}
        except OSError as e:
            raise not_as_listed(folder, e)
        if present != set(below.get(folder, [])):
            raise Differs(folder)
        return iter(sorted(below.get(folder, [])))

    if os.fstat(src_root).st_mode & 0o777 != entries[b""][1]:
        raise Differs(b"")
    # One frame a folder being copied: its path, both descriptors, the names still to copy.
    stack = [[b"", src_root, dst_root, None]]
    try:
        while stack:
            frame = stack[-1]
            folder, src, dst, names = frame
            if names is None:
                frame[3] = listed(src, folder)
                continue
            name = next(names, None)
            if name is None:
                stack.pop()
                os.fchown(dst, owner.st_uid, owner.st_gid)
                os.fchmod(dst, entries[folder][1] & 0o755)
                os.utime(dst, ns=times(os.fstat(src)))
                os.fsync(dst)
                if folder:
                    os.close(src)
                    os.close(dst)
                continue
            path = folder + b"/" + name if folder else name
            kind, mode, _, _, target = entries[path]
            if kind == b"f":
                copy_file(src, dst, name, path, entries[path], owner)
            elif kind == b"l":
                at = entry_at(src, name, path)
                try:
                    st = os.fstat(at)
                    if not stat.S_ISLNK(st.st_mode) or os.readlink(b"", dir_fd=at) != target:
                        raise Differs(path)
                except OSError as e:
                    raise not_as_listed(path, e)
                finally:
                    os.close(at)
                os.symlink(target, name, dir_fd=dst)
                os.chown(name, owner.st_uid, owner.st_gid, dir_fd=dst, follow_symlinks=False)
                os.utime(name, ns=times(st), dir_fd=dst, follow_symlinks=False)
            else:
                at = entry_at(src, name, path)
                try:
                    st = os.fstat(at)
                    if not stat.S_ISDIR(st.st_mode) or st.st_mode & 0o777 != mode:
                        raise Differs(path)
                    child = reading(at, READ_FOLDER, path)
                finally:
                    os.close(at)
                try:
                    os.mkdir(name, 0o700, dir_fd=dst)
                    made = os.open(name, FOLDER, dir_fd=dst)
                except BaseException:
                    os.close(child)
                    raise
                stack.append([path, child, made, None])
    finally:
        for folder, src, dst, _ in stack:
            if folder:
                os.close(src)
                os.close(dst)


# The two entries change places in one step.
def exchange(from_folder, a, to_folder, b):
    if LIBC.renameat2(from_folder, a, to_folder, b, 2) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


# Why an entry stayed, beside the system's errors (told by their numbers): by its place here, the
# owner's child tells the parent which.
NOT_MOUNTED = "not entered: another file system is mounted there"
NOT_OWNERS = "not entered: its owner is not that of its folder"
MOVED_AWAY = "moved away while it was being removed"
NO_WAY_BACK = "not entered: the way back from it could not be proved on this file system"
TOO_DEEP = "not entered: deeper than any bundle goes, so the tree is still growing"
TOO_MANY = "the removal stopped here: more entries than any bundle holds, so the tree is still " \
           "growing"
TOO_LONG = "the removal stopped here: it took longer than any bundle's would, so the tree is " \
           "still growing"
OUT_OF_MEMORY = "the removal stopped here: it ran out of memory"
REASONS = (NOT_MOUNTED, NOT_OWNERS, MOVED_AWAY, NO_WAY_BACK, TOO_DEEP, TOO_MANY, TOO_LONG,
           OUT_OF_MEMORY)
# What the owner's child told when it named no reason the parent knows.
UNTOLD = "what its owner could not remove"


# What stayed of a removal: how many entries, and the first of them, by its path (its two ends
# when long) and why: a system error's number, or a reason of the step's own.
class Stayed:
    def __init__(self):
        self.count, self.first = 0, None

    # `path` (a function that gives its names) is made only for the first entry that stays, the
    # one that is shown.
    def add(self, path, why, count=1):
        if self.first is None:
            self.first = (path_of(path()) if callable(path) else clipped(path), why)
        self.count += count

    def line(self):
        (head, tail), why = self.first or ((b"", None), UNTOLD)
        return "%s: %s (%d %s stayed)" % (shown((head, tail)),
                                         os.strerror(why) if isinstance(why, int) else why,
                                         self.count, "entry" if self.count == 1 else "entries")

    # The owner's child tells only bytes and numbers, which the parent shows itself: its count,
    # why the first entry stayed (an error number, or a reason's place) and that entry's path.
    def told(self):
        if self.first is None:
            return b"%d\0-\0" % self.count
        (head, tail), why = self.first
        reason = b"e%d" % why if isinstance(why, int) else b"r%d" % REASONS.index(why)
        return b"%d\0%s\0%s" % (self.count, reason, head) + (b"" if tail is None else
                                                            b"\0" + tail)

    # False when the answer is not one the child gives.
    def merge(self, answer):
        fields = answer.split(b"\0")
        if len(fields) not in (3, 4) or not fields[0].isdigit():
            return False
        count, reason = int(fields[0]), fields[1]
        if count and self.first is None:
            why = UNTOLD
            if reason[:1] == b"e" and reason[1:].isdigit():
                why = int(reason[1:])
            elif reason[:1] == b"r" and reason[1:].isdigit() and int(reason[1:]) < len(REASONS):
                why = REASONS[int(reason[1:])]
            self.first = ((fields[2], fields[3] if len(fields) == 4 else None), why)
        self.count += count
        return True


# A removal's share of work: past it, what remains of the tree stays. The owner's child takes the
# same end in time, which the clock of its fork keeps.
class Budget:
    def __init__(self):
        self.entries, self.ends = MOST_REMOVED, time.monotonic() + REMOVAL_SECONDS

    def spent(self):
        self.entries -= 1
        if self.entries < 0:
            return TOO_MANY
        if time.monotonic() > self.ends:
            return TOO_LONG
        return None


# A removal that failed in a way of its own goes no further, and says why in words.
def failed_removal(error):
    if isinstance(error, MemoryError):
        return OUT_OF_MEMORY
    return "its removal failed (%s)" % shown("%s: %s" % (type(error).__name__, error))


# A folder emptied: removed by name inside the folder that holds it, or counted as stayed.
def remove_folder(holder, name, path, stayed):
    try:
        os.rmdir(name, dir_fd=holder)
    except OSError as e:
        stayed.add(path, e.errno)


# A folder found in a tree being removed, opened for listing, with its status: only a folder,
# reached without a link and on the tree's own mount. The owner's child may make a folder of its
# own searchable, readable and writable to itself, as its owner could.
def folder_at(holder, name, resolve=RESOLVE_ONE_ENTRY, own=None):
    at = place_at(holder, name, resolve)
    try:
        st = os.fstat(at)
        if not stat.S_ISDIR(st.st_mode):
            raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
        if own is not None and st.st_uid == own and st.st_mode & 0o700 != 0o700:
            os.chmod("/proc/self/fd/%d" % at, stat.S_IMODE(st.st_mode) | 0o700)
        return os.open("/proc/self/fd/%d" % at, READ_FOLDER), st
    finally:
        os.close(at)


def last_error():
    error = ctypes.get_errno()
    return OSError(error, os.strerror(error))


# A folder being emptied: its descriptor (None while closed, deep down), what it was found to be
# (device, inode and owner), its name, the part of its listing read and not yet taken, the offset
# its listing goes on from once it is opened again, and, once closed, its file handle.
class Frame:
    __slots__ = ("fd", "known", "name", "read", "at", "resume", "proof")

    def __init__(self, fd, st, name):
        self.fd, self.known, self.name = fd, known(st), name
        self.read, self.at, self.resume, self.proof = b"", 0, 0, None


def known(st):
    return st.st_dev, st.st_ino, st.st_uid


# The next entry of a folder being emptied, by its name and the offset its folder's listing goes
# on from after it; None at the end. An open folder's listing goes on from where it stands, which
# every file system keeps whatever is removed meanwhile.
def next_entry(frame, buffer):
    while True:
        if frame.at >= len(frame.read):
            got = LIBC.getdents64(frame.fd, buffer, len(buffer))
            if got < 0:
                raise last_error()
            if got == 0:
                return None
            frame.read, frame.at = buffer.raw[:got], 0
        _, resume, length, _ = DIRENT.unpack_from(frame.read, frame.at)
        start = frame.at + DIRENT.size
        name = frame.read[start:frame.read.index(b"\0", start)]
        frame.at += length
        if name not in (b".", b".."):
            return name, resume


class FileHandle(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint), ("kind", ctypes.c_int),
                ("bytes", ctypes.c_ubyte * MAX_HANDLE)]


# What tells a folder from any other that later takes its number: its file handle, which holds the
# inode's generation where the file system keeps one, and its mount. None where the file system
# gives none.
def handle_of(fd):
    handle, mount = FileHandle(MAX_HANDLE, 0), ctypes.c_int()
    if LIBC.name_to_handle_at(fd, b"", ctypes.byref(handle), ctypes.byref(mount),
                              AT_EMPTY_PATH) != 0:
        return None
    return struct.pack("=ii", mount.value, handle.kind) + bytes(handle.bytes[:handle.size])


# Closes the shallowest open folder once too many are open, keeping what proves it on the way back
# up. Root closes only one it can prove (its handle): else it goes no deeper.
def set_aside(frame, own):
    frame.proof = handle_of(frame.fd)
    if frame.proof is None and own is None:
        return False
    os.close(frame.fd)
    frame.fd, frame.read, frame.at = None, b"", 0
    return True


# Opens again the folder that held `fd`, once closed on the way down, through "..": only when it
# is still that very folder (its device, inode and owner, and its handle, which root's walk always
# has), and goes on with its listing from where it was left, by the offset its listing gave. That
# holds on the file systems that keep offsets across opens (ext4, xfs, btrfs, tmpfs since Linux
# 6.6); where offsets count entries instead, what was passed over stays, is told, and goes at a
# later run.
def back_up(fd, holder, own):
    try:
        up, st = folder_at(fd, b"..", RESOLVE_UP)
    except (OSError, Refused):
        return False
    try:
        if holder.proof is not None:
            proved = handle_of(up) == holder.proof
        else:
            proved = own is not None
        if not proved or known(st) != holder.known:
            raise OSError(errno.ESTALE, os.strerror(errno.ESTALE))
        os.lseek(up, holder.resume, os.SEEK_SET)
    except OSError:
        os.close(up)
        return False
    holder.fd = up
    return True


# Removes what the folder `top` holds, a folder at a time, through descriptors: each entry that
# is not a folder is removed by name inside the folder that holds it, and each folder is emptied
# and then removed the same way, so that nothing outside the tree is reached and no link is
# followed. Root enters only a folder of the owner of the folder that holds it; a folder of
# someone else is a tree of its own, which `others` empties (None: it stays). The owner's child
# (`own`, its user id) enters whatever its rights let it. Whatever cannot be removed stays and
# is counted in `stayed`, by its path below `where` (the names of it, or a function that gives
# them only then). Its memory goes with the depth (a name a folder on the way, and a listing's
# part for each open one), its time with the entries; past the budget, what remains stays.
def empty(top, top_st, where, stayed, budget, others=None, own=None):
    buffer = ctypes.create_string_buffer(LISTING)
    stack = [Frame(top, top_st, None)]
    # The open folders: the first, and those from `shallowest` on; those between are closed.
    shallowest = 1
    # The owner's child, which could not finish, may have left the listing anywhere.
    os.lseek(top, 0, os.SEEK_SET)

    def path(name=None):
        return ((where() if callable(where) else where) + [frame.name for frame in stack[1:]] +
                ([name] if name else []))

    def stays(why, name=None, count=1):
        stayed.add(lambda: path(name), why, count)

    try:
        while True:
            frame = stack[-1]
            try:
                entry = next_entry(frame, buffer)
            except OSError as e:
                stays(e.errno)
                entry = None
            if entry is None:
                if len(stack) == 1:
                    break
                stack.pop()
                holder = stack[-1]
                if holder.fd is None:
                    if not back_up(frame.fd, holder, own):
                        # It was moved away meanwhile, and the way back up with it: it stays, and
                        # so do the folders on that way, with what they still hold.
                        os.close(frame.fd)
                        stays(MOVED_AWAY, frame.name, len(stack))
                        del stack[1:]
                        shallowest = 1
                        continue
                    shallowest = len(stack) - 1
                os.close(frame.fd)
                try:
                    os.rmdir(frame.name, dir_fd=holder.fd)
                except OSError as e:
                    stays(e.errno, frame.name)
                continue
            name, resume = entry
            spent = budget.spent()
            if spent:
                # This entry and the folders on the way to it stay.
                stays(spent, name, len(stack))
                break
            try:
                os.unlink(name, dir_fd=frame.fd)
                continue
            except IsADirectoryError:
                pass
            except OSError as e:
                stays(e.errno, name)
                continue
            if len(stack) > DEEPEST:
                stays(TOO_DEEP, name)
                continue
            try:
                child, child_st = folder_at(frame.fd, name, own=own)
            except OSError as e:
                stays(NOT_MOUNTED if e.errno == errno.EXDEV else e.errno, name)
                continue
            if own is None and child_st.st_uid != frame.known[2]:
                try:
                    if others is None:
                        stays(NOT_OWNERS, name)
                        continue
                    others(child, child_st, lambda: path(name), stayed, budget)
                finally:
                    os.close(child)
                try:
                    os.rmdir(name, dir_fd=frame.fd)
                except OSError as e:
                    stays(e.errno, name)
                continue
            frame.resume = resume
            if len(stack) - shallowest >= KEEP_OPEN:
                if not set_aside(stack[shallowest], own):
                    os.close(child)
                    stays(NO_WAY_BACK, name)
                    continue
                shallowest += 1
            stack.append(Frame(child, child_st, name))
    except MemoryError:
        # What is known to stay: the folders on the way down.
        stays(OUT_OF_MEMORY, count=len(stack) - 1)
    finally:
        for frame in stack[1:]:
            if frame.fd is not None:
                os.close(frame.fd)


# The user and groups a tree's owner has: the account's own group and those it belongs to; an
# owner without an account gets none of any group.
def account(uid):
    try:
        entry = pwd.getpwuid(uid)
        return entry.pw_gid, os.getgrouplist(entry.pw_name, entry.pw_gid)
    except KeyError:
        try:
            with open("/proc/sys/kernel/overflowgid") as nobody:
                return int(nobody.read()), []
        except (OSError, ValueError):
            return 65534, []


# A tree that is not root's is emptied with its owner's rights, as its owner could: by a child
# that drops to the owner's user and groups and works from the descriptor root opened. The child
# holds nothing else of root's, and the owner cannot trace it: one that cannot be kept from being
# traced removes nothing, and one that is stopped (the owner may signal it) is ended. What it
# tells is only bytes and numbers, shown here. False when the child could not serve: the caller
# then walks instead.
def emptied_as_owner(top, st, where, stayed, budget):
    uid = st.st_uid
    try:
        gid, groups = account(uid)
        told, telling = os.pipe()
    except OSError:
        return False
    try:
        pid = os.fork()
    except OSError:
        os.close(told)
        os.close(telling)
        return False
    if pid == 0:
        done = 1
        try:
            keep = sorted((top, telling))
            os.closerange(0, keep[0])
            os.closerange(keep[0] + 1, keep[1])
            os.closerange(keep[1] + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
            os.setgroups(groups)
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            if os.getresuid() != (uid,) * 3 or os.getresgid() != (gid,) * 3:
                raise OSError(errno.EPERM, "rights not dropped")
            if (LIBC.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 or
                    LIBC.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0):
                raise OSError(errno.EPERM, "still traceable")
            top_st = os.fstat(top)
            if top_st.st_mode & 0o700 != 0o700:
                os.fchmod(top, stat.S_IMODE(top_st.st_mode) | 0o700)
            mine = Stayed()
            empty(top, top_st, where, mine, budget, own=uid)
            os.write(telling, mine.told())
            done = 0
        except BaseException:
            pass
        finally:
            os._exit(done)
    os.close(telling)
    try:
        while True:
            _, status = os.waitpid(pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                break
            os.kill(pid, signal.SIGKILL)
        answer = os.read(told, 4096) if os.waitstatus_to_exitcode(status) == 0 else b""
    finally:
        os.close(told)
    return stayed.merge(answer)


# Empties a tree: root's with root's rights, each folder of someone else in it a tree of its
# own; anyone else's with its owner's rights or, where those cannot be taken, by root entering
# only folders of the owner of the folder that holds them.
def empty_tree(top, st, where, stayed, budget):
    if st.st_uid == 0:
        empty(top, st, where, stayed, budget, others=empty_tree)
    elif not emptied_as_owner(top, st, where, stayed, budget):
        empty(top, st, where, stayed, budget)


# Only the very folder meant goes, never whatever has taken its name since: it is emptied as its
# owner allows, then removed by name inside the folder that holds it. What stayed, by paths below
# `where`; None when all has gone.
def remove(parent, name, identity, where):
    # The names on the way to it, as the walk counts them.
    names = [where] if where else []
    stayed = Stayed()
    try:
        top, st = folder_at(parent, name)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return None
        stayed.add(where, e.errno)
        return stayed
    try:
        if not same(st, identity):
            return None
        empty_tree(top, st, names, stayed, Budget())
    finally:
        os.close(top)
    remove_folder(parent, name, where, stayed)
    return stayed if stayed.count else None


# A folder of root's that nobody else may open: a set-group-ID bit that the folder holding it
# handed down counts for nothing there.
def root_alone(st):
    return st.st_uid == 0 and stat.S_IMODE(st.st_mode) & ~stat.S_ISGID == 0o700


# Staging folders an earlier run left when it was killed, with a copy under way or the old bundle
# after the exchange: every folder of the name pattern but the running bundle. Only root makes
# entries in this folder, so the name is root's mark. A run at work holds its own staging folder
# locked, and keeps it root's and closed to everyone else, so that nobody else can hold that
# lock; such a folder that is locked stays. An earlier form of the step left the copy itself
# under that name, with the old bundle's owner, who can lock it: that lock does not count. What
# stays of one is told, whatever kept it: a leftover never stops an update.
def remove_leftovers(parent, running):
    try:
        names = [name for name in map(os.fsencode, os.listdir(parent))
                 if LEFTOVER.fullmatch(name)]
    except OSError as e:
        stayed_lines.append("the leftovers of earlier runs could not be looked for (%s)" %
                            e.strerror)
        return
    for name in names:
        try:
            stayed = remove_leftover(parent, name, running)
        except Exception as e:
            stayed = Stayed()
            stayed.add(name, failed_removal(e))
        if stayed:
            stayed_lines.append(stayed.line())


def remove_leftover(parent, name, running):
    try:
        fd = os.open(name, FOLDER | os.O_NONBLOCK, dir_fd=parent)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if same(st, running):
            return None
        if root_alone(st):
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return None
        return remove(parent, name, st, name)
    finally:
        os.close(fd)


# Nobody but root may change the folder the exchange happens in, nor swap a folder on the way to
# it: only then do names stay what the step found them to be. The way is walked a folder at a
# time, without following links; a sticky folder of root's, such as /tmp, lets nobody else swap
# what it holds.
def open_parent(folder):
    at = os.open(b"/", FOLDER)
    try:
        for part in (part for part in folder.split(b"/") if part):
            st = os.fstat(at)
            if st.st_uid != 0 or (st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX):
                raise Refused("every folder above the bundle's folder must belong to root and be "
                              "writable by root alone, unless it is sticky")
            below = os.open(part, FOLDER, dir_fd=at)
            os.close(at)
            at = below
        st = os.fstat(at)
        if st.st_uid != 0 or st.st_mode & 0o022:
            raise Refused("the bundle's folder must belong to root and be writable by root alone")
        return at
    except BaseException:
        os.close(at)
        raise


# The room the copy takes on a disk of `block`-byte blocks: each file rounded up to whole blocks,
# and a block for each folder.
def room_for(entries, block):
    return sum(-(-size // block) * block if kind == b"f" else block if kind == b"d" else 0
               for kind, _, size, _, _ in entries.values())


# A number of bytes as people read it: in decimal units, rounded up to a tenth.
def amount(size):
    for unit, scale in (("GB", 10**9), ("MB", 10**6), ("KB", 10**3)):
        if size >= scale:
            tenths = -(-size * 10 // scale)
            return "%d.%d %s" % (tenths // 10, tenths % 10, unit)
    return "%d bytes" % size


def block_size(folder):
    try:
        return os.fstatvfs(folder).f_frsize or 4096
    except OSError:
        return 4096


# A disk with no file left, which fails what is made on it as one with no byte left does. A file
# system that counts no files (btrfs) has none to run out of.
def no_files_left(folder):
    try:
        disk = os.fstatvfs(folder)
        return disk.f_files > 0 and disk.f_ffree == 0
    except OSError:
        return False


def free_files(folder):
    try:
        return os.fstatvfs(folder).f_ffree
    except OSError:
        return 0


# A staging folder of root's beside the running bundle, by a name nobody has taken.
def make_staging(parent):
    for _ in range(100):
        staging = STAGING + os.urandom(6).hex().encode()
        try:
            os.mkdir(staging, 0o700, dir_fd=parent)
            return staging, os.lstat(staging, dir_fd=parent)
        except FileExistsError:
            pass
    raise Refused("no staging folder could be made")


# Whatever the bundle's folder hands down to a folder made in it (a set-group-ID bit, the
# defaults of an ACL) is taken off the staging folder before anything is made inside it.
def keep_to_root(fd):
    for acl in ("system.posix_acl_default", "system.posix_acl_access"):
        try:
            os.removexattr(fd, acl)
        except OSError as e:
            if e.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                raise
    os.fchmod(fd, 0o700)


# The unpacked bundle's folder: something other than a folder there is not what the manifest
# lists; anything else (gone, closed to root) is a folder that cannot be read.
def open_fresh(fresh):
    try:
        return os.open(fresh, FOLDER)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Differs(b"")
        raise Unreadable("%s: %s" % (shown(fresh), e.strerror))


# The copy is made inside a staging folder of root's that nobody else may open, beside the
# running bundle (so that the exchange stays on one volume), and changes places with the running
# bundle from there: before the exchange nobody else can reach the copy, and after it nobody else
# can reach the old bundle by its name; a run killed on its way leaves only that folder.
def install(fresh, running, entries):
    os.umask(0o077)
    folder, name = os.path.split(running)
    with Doing("the bundle's folder could not be opened"):
        parent = open_parent(folder)
        at = place_at(parent, name)
        old = os.fstat(at)
        os.close(at)
    if not stat.S_ISDIR(old.st_mode):
        raise Refused("the running bundle is not a folder")
    remove_leftovers(parent, old)
    try:
        with Doing("the staging folder could not be made", disk=parent):
            staging, box = make_staging(parent)
        made = None
        try:
            with Doing("the staging folder could not be made", disk=parent):
                made = os.open(staging, FOLDER, dir_fd=parent)
                # Held while the run lives, so that another run does not take it for a leftover;
                # one that did so before the lock was taken has removed it.
                fcntl.flock(made, fcntl.LOCK_EX | fcntl.LOCK_NB)
                keep_to_root(made)
                st = os.fstat(made)
            if not same(st, box) or st.st_nlink == 0 or not root_alone(st):
                raise Refused("the staging folder is not root's alone")
            with Doing("the new bundle could not be copied", disk=parent):
                os.mkdir(COPY, 0o700, dir_fd=made)
                copy = os.open(COPY, FOLDER, dir_fd=made)
            try:
                with Doing("the new bundle could not be copied", disk=parent):
                    new = os.fstat(copy)
                    src = open_fresh(fresh)
                    try:
                        copy_bundle(src, copy, entries, old)
                    finally:
                        os.close(src)
            finally:
                os.close(copy)
            with Doing("the bundles could not be exchanged"):
                if not same(os.lstat(name, dir_fd=parent), old):
                    raise Refused("the running bundle was replaced meanwhile")
                exchange(made, COPY, parent, name)
        except BaseException:
            # The copy's own failure is the step's: what becomes of the staging folder is told.
            try:
                stayed = remove(parent, staging, box, staging)
            except Exception as e:
                stayed = Stayed()
                stayed.add(staging, failed_removal(e))
            if stayed:
                stayed_lines.append(stayed.line())
            if made is not None:
                os.close(made)
            raise
    except NoRoom as e:
        # The new bundle's entries and the folder it is made in each take a file; what is free
        # once the copy has gone again.
        if e.files:
            raise NoRoom("too many files for the disk: %d needed, %d free" %
                         (len(entries) + 1, free_files(parent))) from None
        raise NoRoom("there is not enough room on the disk for the new bundle: %s needed" %
                     amount(room_for(entries, block_size(parent)))) from None
    try:
        with Doing("the bundles could not be told apart after the exchange"):
            if not same(os.lstat(name, dir_fd=parent), new):
                exchange(made, COPY, parent, name)
                raise Refused("the staging folder was replaced before the exchange")
        # The exchange itself on disk before the old bundle goes. The new bundle is in place
        # whatever this answers, so a failure is only told.
        try:
            os.fsync(parent)
        except OSError as e:
            say("the bundle's folder could not be synced (%s)" % e.strerror)
        # The new bundle is in place: whatever becomes of the old one, that is no failure.
        try:
            stayed = remove(made, COPY, old, b"")
        except Exception as e:
            stayed = Stayed()
            stayed.add(b"", failed_removal(e))
        if stayed is None:
            try:
                os.rmdir(staging, dir_fd=parent)
            except OSError as e:
                stayed = Stayed()
                stayed.add(staging, e.errno)
        if stayed:
            stayed_lines.append(stayed.line())
    finally:
        os.close(made)


# What stayed of every removal is told, a line each, and then the reason, the last line.
def end(status, reason=None):
    for line in stayed_lines:
        say(line)
    if reason is not None:
        say(reason)
    sys.exit(status)


def main():
    say(BEGUN)
    try:
        usual_memory_score()
        own_session_and_limits()
        fresh, running, length, digest = arguments()
        install(fresh, running, read_manifest(length, digest))
    except Differs as e:
        end(DIFFERS, "differs from the manifest: " + shown(e.args[0]))
    except Unreadable as e:
        end(UNREADABLE, str(e))
    except Refused as e:
        end(REFUSED, str(e))
    except NoRoom as e:
        end(NO_ROOM, str(e))
    except Failed as e:
        end(FAILED, str(e))
    except OSError as e:
        end(FAILED, "the step failed (%s)" % (e.strerror or shown(str(e))))
    except Exception as e:
        end(FAILED, "the step failed (%s)" % shown("%s: %s" % (type(e).__name__, e)))
    end(OLD_KEPT if stayed_lines else 0)


# Run as a program; tests may load it to drive a part of it.
if __name__ == "__main__":
    main()

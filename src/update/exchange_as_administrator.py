# The bundle exchange for a folder that refuses the user, run as root through pkexec by
# exchange_as_administrator.cpp, which passes this whole file as an argument. What it reads (the
# unpacked bundle, standard input) the user's other programs can change while it runs, so it
# takes only the manifest its arguments name, goes through descriptors opened without following
# links, and installs only bytes it has hashed itself into files it has made, in a folder that
# root alone can change. It ends with 0 once the new bundle is in place and the old one gone;
# with the reason on its last line, DIFFERS when the unpacked bundle is not what the manifest
# lists, UNREADABLE when it cannot be read, REFUSED when the step would not go on, OLD_KEPT when
# the new bundle is in place but the old one could not be removed; and Python's own status and
# traceback for anything else.
import ctypes, errno, fcntl, hashlib, os, re, resource, stat, sys

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# An unpacked entry, once it is known to be a plain file or a folder, opened again for reading.
READ_FILE = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
READ_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
MAX_BYTES, MAX_ENTRIES, MAX_PATH, MAX_DEPTH = 64 << 20, 1 << 19, 4096, 1024
STAGING = b".vemo-one-staging-"
LEFTOVER = re.compile(rb"\.vemo-one-staging-[0-9a-f]{12}")
# The name of the copy inside the staging folder.
COPY = b"bundle"
# Links followed in one lookup before the system gives up on it, as Linux does.
MAX_HOPS = 40
DIFFERS, REFUSED, UNREADABLE, OLD_KEPT = 65, 66, 67, 68
# Errors that tell the unpacked bundle could not be read, rather than that it is not as listed.
NOT_READ = (errno.EACCES, errno.EPERM, errno.EIO)
# openat2(2): its number (the same on every architecture Debian builds for) and how it resolves a
# name: no link, no magic link of /proc, no other mount, nothing outside the folder it starts in.
OPENAT2 = 437
RESOLVE_ONE_ENTRY = 0x01 | 0x02 | 0x04 | 0x08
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


class OldKept(Exception):
    pass


# Before anything else: a session of its own, so that nothing typed in the user's terminal (an
# interrupt, a quit, a stop) or its hang-up reaches the step while it holds its lock, and limits of
# its own, so that none the user's session set (on time, file size, memory, descriptors) cuts it
# short, between the exchange and the removal of the old bundle above all. No core is ever written
# of what it read. A limit it cannot lift (root without the right to raise one) refuses the step
# before anything is changed.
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


# An unpacked entry as it is, opened only as a place (O_PATH), which nothing can act on: a link
# is not followed, nor is a folder on another mount entered.
def entry_at(folder, name, path):
    how = OpenHow(os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, 0, RESOLVE_ONE_ENTRY)
    fd = LIBC.syscall(ctypes.c_long(OPENAT2), ctypes.c_int(folder), ctypes.c_char_p(name),
                      ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))
    if fd >= 0:
        return fd
    error = ctypes.get_errno()
    if error == errno.ENOSYS:
        raise Refused("this system cannot open an entry without following links (it has no "
                      "openat2)")
    raise not_as_listed(path, OSError(error, os.strerror(error)))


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


def shown(path):
    return os.fsdecode(path or b".")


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


# Only the very folder meant goes, never whatever has taken its name since, and only through
# descriptors: each folder is opened without following a link or waiting on a FIFO, and what it
# holds is removed by name inside it, so nothing outside the tree is reached. Whatever cannot be
# removed, or lies deeper than MAX_DEPTH, stays: the first of it is told (by its path inside the
# folder, and why), nothing when all has gone.
def remove(parent, name, identity):
    try:
        top = os.open(name, FOLDER | os.O_NONBLOCK, dir_fd=parent)
    except OSError as e:
        return ".: " + e.strerror
    if not same(os.fstat(top), identity):
        os.close(top)
        return None
    # One frame a folder being emptied: its descriptor, the names still to remove, its own name
    # and the descriptor of the folder that holds it.
    stack = [[top, None, name, parent]]
    first = []

    def left(entry, why):
        if not first:
            names = [frame[2] for frame in stack[1:]] + ([entry] if entry is not None else [])
            first.append("%s: %s" % (shown(b"/".join(os.fsencode(n) for n in names)), why))

    try:
        while stack:
            frame = stack[-1]
            if frame[1] is None:
                try:
                    frame[1] = iter(os.listdir(frame[0]))
                except OSError as e:
                    left(None, e.strerror)
                    frame[1] = iter(())
            entry = next(frame[1], None)
            if entry is None:
                try:
                    os.rmdir(frame[2], dir_fd=frame[3])
                except OSError as e:
                    left(None, e.strerror)
                stack.pop()
                os.close(frame[0])
                continue
            try:
                os.unlink(entry, dir_fd=frame[0])
            except IsADirectoryError:
                if len(stack) >= MAX_DEPTH:
                    left(entry, "more than %d folders deep" % MAX_DEPTH)
                    continue
                try:
                    child = os.open(entry, FOLDER | os.O_NONBLOCK, dir_fd=frame[0])
                except OSError as e:
                    left(entry, e.strerror)
                    continue
                stack.append([child, None, entry, frame[0]])
            except OSError as e:
                left(entry, e.strerror)
    finally:
        for frame in stack:
            os.close(frame[0])
    return first[0] if first else None


# Staging folders an earlier run left when it was killed, with a copy under way or the old bundle
# after the exchange, whoever owns what they hold: every folder of the name pattern but the
# running bundle. Only root makes entries in this folder, so the name is root's mark. A run at
# work holds its own staging folder locked, and keeps it root's and closed to everyone else, so
# that nobody else can hold that lock; such a folder that is locked stays. An earlier form of the
# step left the copy itself under that name, with the old bundle's owner, who can lock it: that
# lock does not count.
def remove_leftovers(parent, running):
    for entry in os.listdir(parent):
        name = os.fsencode(entry)
        if not LEFTOVER.fullmatch(name):
            continue
        try:
            fd = os.open(name, FOLDER | os.O_NONBLOCK, dir_fd=parent)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if same(st, running):
                continue
            if st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue
            remove(parent, name, st)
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


# The copy is made inside a staging folder of root's that nobody else may open, beside the
# running bundle (so that the exchange stays on one volume), and changes places with the running
# bundle from there: before the exchange nobody else can reach the copy, and after it nobody else
# can reach the old bundle by its name; a run killed on its way leaves only that folder.
def install(fresh, running, entries):
    os.umask(0o077)
    folder, name = os.path.split(running)
    parent = open_parent(folder)
    old = os.lstat(name, dir_fd=parent)
    if not stat.S_ISDIR(old.st_mode):
        raise Refused("the running bundle is not a folder")
    remove_leftovers(parent, old)
    for _ in range(100):
        staging = STAGING + os.urandom(6).hex().encode()
        try:
            os.mkdir(staging, 0o700, dir_fd=parent)
            break
        except FileExistsError:
            pass
    else:
        raise Refused("no staging folder could be made")
    box = os.lstat(staging, dir_fd=parent)
    made = None
    try:
        made = os.open(staging, FOLDER, dir_fd=parent)
        # Held while the run lives, so that another run does not take it for a leftover; one
        # that did so before the lock was taken has removed it.
        fcntl.flock(made, fcntl.LOCK_EX | fcntl.LOCK_NB)
        st = os.fstat(made)
        if (not same(st, box) or st.st_nlink == 0 or st.st_uid != 0 or
                stat.S_IMODE(st.st_mode) != 0o700):
            raise Refused("the staging folder is not root's alone")
        os.mkdir(COPY, 0o700, dir_fd=made)
        copy = os.open(COPY, FOLDER, dir_fd=made)
        try:
            new = os.fstat(copy)
            try:
                src = os.open(fresh, FOLDER)
            except OSError as e:
                # Something other than a folder there is not what the manifest lists; anything
                # else (gone, closed to root) is a folder that cannot be read.
                if e.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise Differs(b"")
                raise Unreadable("%s: %s" % (os.fsdecode(fresh), e.strerror))
            try:
                copy_bundle(src, copy, entries, old)
            finally:
                os.close(src)
        finally:
            os.close(copy)
        if not same(os.lstat(name, dir_fd=parent), old):
            raise Refused("the running bundle was replaced meanwhile")
        exchange(made, COPY, parent, name)
    except BaseException:
        remove(parent, staging, box)
        if made is not None:
            os.close(made)
        raise
    try:
        if not same(os.lstat(name, dir_fd=parent), new):
            exchange(made, COPY, parent, name)
            raise Refused("the staging folder was replaced before the exchange")
        # The exchange itself on disk before the old bundle goes. The new bundle is in place
        # whatever this answers, so a failure is only told.
        try:
            os.fsync(parent)
        except OSError as e:
            print("the bundle's folder could not be synced (%s)" % e.strerror, file=sys.stderr)
        kept = remove(made, COPY, old)
        if kept is None:
            try:
                os.rmdir(staging, dir_fd=parent)
            except OSError as e:
                kept = "%s: %s" % (os.fsdecode(staging), e.strerror)
    finally:
        os.close(made)
    if kept is not None:
        raise OldKept(kept)


def main():
    try:
        own_session_and_limits()
        fresh, running, length, digest = arguments()
        install(fresh, running, read_manifest(length, digest))
    except Differs as e:
        print("differs from the manifest: " + shown(e.args[0]), file=sys.stderr)
        sys.exit(DIFFERS)
    except Unreadable as e:
        print(e, file=sys.stderr)
        sys.exit(UNREADABLE)
    except Refused as e:
        print(e, file=sys.stderr)
        sys.exit(REFUSED)
    except OldKept as e:
        print(e, file=sys.stderr)
        sys.exit(OLD_KEPT)


main()

"""The file-safety layer where a deletion walks through the trash, moves
across mounts, forks while other threads delete, or runs in signal handlers
that a library installed before the layer started. Each case runs real
programs under the layer, outside the temporary roots, then puts every
trashed item back by its .trashinfo record (read as the freedesktop Trash
specification defines it) and compares bytes, modes, times, owners,
extended attributes, link targets and hard-link groups with what was there
before. Cases that need mounts (tmpfs, bind, read-only bind) make and undo
their own and are skipped, with the reason, where mounting is not
permitted."""

import os
import re
import stat
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from preload_test import DELETER, FAIL_CLOSED, SCRATCH, Layer, fail_closed_lines, layer, original_of  # noqa: E402,F401

EARLY_SIGNAL_TOOL = os.environ["SAFEDELETE_EARLY_SIGNAL_TOOL"]
UID = os.getuid()
KEPT = '"reason": "kept-in-trash"'
PLAIN_ENV = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "QUILLO_"))}


# ---------------------------------------------------------------- snapshots


def xattrs_of(path: str):
    try:
        return tuple(sorted((k, os.getxattr(path, k, follow_symlinks=False)) for k in os.listxattr(path, follow_symlinks=False)))
    except OSError:
        return ()


def full_snapshot(root: Path, folder_times=False):
    """Every entry below root (root included, volume trashes left out): its
    kind, bytes or link target, mode, modification time, owner, group and
    extended attributes; and the groups of names that share one inode. A
    folder's time changes whenever an entry in it is deleted or put back,
    so it counts only where asked (trees moved whole)."""
    entries, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not (dirpath == str(root) and d.startswith(".Trash")))
        for name in [None] + sorted(dirnames) + sorted(filenames):
            path = dirpath if name is None else os.path.join(dirpath, name)
            if name is not None and name in dirnames and not os.path.islink(path):
                continue  # listed when walked into
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                body = Path(path).read_bytes()
            elif stat.S_ISLNK(st.st_mode):
                body = os.readlink(path)
            else:
                body = None
            times = None if stat.S_ISLNK(st.st_mode) or (stat.S_ISDIR(st.st_mode) and not folder_times) else st.st_mtime_ns
            entries[rel] = (stat.S_IFMT(st.st_mode), body, stat.S_IMODE(st.st_mode), times, st.st_uid, st.st_gid,
                            xattrs_of(path))
            if not stat.S_ISDIR(st.st_mode):
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
    groups = sorted(tuple(sorted(g)) for g in inodes.values() if len(g) > 1)
    return entries, groups


def move_back(entry: bytes, original: bytes):
    """A rename, or across mounts a copy that keeps everything, then the entry's removal."""
    try:
        os.rename(entry, original)
    except OSError as e:
        if e.errno != 18:  # EXDEV
            raise
        subprocess.run(["cp", "-a", "--preserve=all", "--no-target-directory", entry, original], check=True, env=PLAIN_ENV)
        subprocess.run(["rm", "-rf", entry], check=True, env=PLAIN_ENV)


def put_back(trash: Path, top: Path, translate=lambda p: p):
    """Puts every item of a trash back where its record says: folders first,
    outer before inner, then the rest; the folders' own times set again
    last, since putting their content back changed them. Entries without a
    record stay. Gives the original paths."""
    items = []
    for info in sorted((trash / "info").iterdir()) if (trash / "info").exists() else []:
        assert info.name.endswith(".trashinfo")
        entry = os.fsencode(trash / "files" / info.name[: -len(".trashinfo")])
        original = translate(original_of(info, top))
        items.append((not (os.path.isdir(entry) and not os.path.islink(entry)), original.count(b"/"), entry, original, info))
    times = []
    for _, _, entry, original, info in sorted(items):
        os.makedirs(os.path.dirname(original), exist_ok=True)
        st = os.lstat(entry)
        if os.path.isdir(original) and stat.S_ISDIR(st.st_mode):
            os.rmdir(entry)  # made already as the parent of something put back first
        else:
            assert not os.path.lexists(original), original
            move_back(entry, original)
        if stat.S_ISDIR(st.st_mode):
            times.append((original, st.st_atime_ns, st.st_mtime_ns))
        info.unlink()
    for original, atime, mtime in sorted(times, key=lambda t: -t[0].count(b"/")):
        os.utime(original, ns=(atime, mtime))
    return [i[3] for i in items]


# ---------------------------------------------------------------- mounts


class Mounts:
    """Mounts made by one test, undone in reverse order at its end."""

    def __init__(self):
        self.made = []

    def run(self, *argv):
        result = subprocess.run(["mount", *argv], capture_output=True, text=True, env=PLAIN_ENV)
        if result.returncode != 0:
            pytest.skip("mount %s not permitted here: %s" % (" ".join(argv), result.stderr.strip()))

    def tmpfs(self, target: Path):
        target.mkdir(parents=True, exist_ok=True)
        self.run("-t", "tmpfs", "-o", "size=64m,mode=755", "tmpfs", str(target))
        self.made.append(target)

    def bind(self, source: Path, target: Path, read_only=False):
        target.mkdir(parents=True, exist_ok=True)
        self.run("--bind", str(source), str(target))
        self.made.append(target)
        if read_only:
            self.run("-o", "remount,bind,ro", str(target))

    def undo(self):
        for target in reversed(self.made):
            if subprocess.run(["umount", str(target)], capture_output=True, env=PLAIN_ENV).returncode != 0:
                subprocess.run(["umount", "-l", str(target)], capture_output=True, env=PLAIN_ENV)


@pytest.fixture
def mounts(layer):
    m = Mounts()
    try:
        yield m
    finally:
        m.undo()


# ---------------------------------------------------------------- the cases


@dataclass
class World:
    layer: Layer
    mounts: Mounts
    state: dict = field(default_factory=dict)

    @property
    def work(self) -> Path:
        return self.layer.work

    @property
    def data(self) -> Path:
        return self.layer.data


@dataclass
class Case:
    id: str
    prepare: Callable  # (world) -> roots whose every entry must come back
    act: Callable  # (world) -> CompletedProcess
    check: Callable  # (world, result) -> None: the outcome and where things went
    trashes: Callable = lambda w: [(w.data / "Trash", w.data, lambda p: p)]
    folder_times: bool = False  # the trees move whole, so folders keep their times


def files(root: Path, names, text="%s"):
    for name in names:
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text % name if "%s" in text else text)


def translate_from(mounted: Path, real: Path):
    a, b = os.fsencode(mounted), os.fsencode(real)
    return lambda p: b + p[len(a):] if p == a or p.startswith(a + b"/") else p


# 1. A walk that reaches the trash after folders it trashed.
def prepare_home_walk(w: World):
    home_local = w.layer.home / ".local"
    w.layer.env.pop("XDG_DATA_HOME")
    files(home_local / "app-a", ["f%02d.txt" % i for i in range(20)])
    files(home_local / "zz-app", ["f%02d.txt" % i for i in range(20)])
    old = home_local / "share" / "old.txt"
    files(old.parent, ["old.txt"])
    assert w.layer.run("rm", old).returncode == 0  # an entry with its record from before
    w.state["old"] = old
    return [home_local / "app-a", home_local / "zz-app"]


def check_home_walk(w: World, result):
    assert result.returncode == 1
    kept = [l for l in fail_closed_lines(result.stderr) if KEPT in l]
    assert kept, result.stderr
    trash = w.layer.home / ".local" / "share" / "Trash"
    assert len(list((trash / "info").iterdir())) == 43  # 40 files, 2 folders, old.txt
    assert any('"operation":"kept-in-trash"' in l for l in w.layer.report_lines())


def trashes_home_walk(w: World):
    share = w.layer.home / ".local" / "share"
    return [(share / "Trash", share, lambda p: p)]


def prepare_volume_walk(w: World):
    vol = w.layer.root / "vol"
    w.mounts.tmpfs(vol)
    (vol / (".Trash-%d" % UID)).mkdir(mode=0o700)
    files(vol, ["old.txt"])
    assert w.layer.run("rm", vol / "old.txt").returncode == 0  # an entry with its record from before
    files(vol / "docs", ["d%d" % i for i in range(1, 11)])
    w.state["vol"] = vol
    return [vol / "docs"]


def check_volume_walk(w: World, result):
    assert result.returncode == 1 and KEPT in result.stderr
    assert len(list((w.state["vol"] / (".Trash-%d" % UID) / "info").iterdir())) == 12


# 2. A move across mounts beside an entry of that name without a record.
def prepare_orphan(w: World):
    orphan = w.data / "Trash" / "files" / "report.txt"
    files(orphan.parent, ["report.txt"], "OLD")
    (w.data / "Trash" / "info").mkdir()
    files(w.work / "real", ["report.txt"], "NEW")
    w.mounts.bind(w.work / "real", w.work / "bind")
    return [w.work / "real"]


def check_orphan(w: World, result):
    assert result.returncode == 0, result.stderr
    assert (w.data / "Trash" / "files" / "report.txt").read_text() == "OLD"
    assert (w.data / "Trash" / "files" / "report.1.txt").read_text() == "NEW"


# 3. Children forked while other threads are inside the layer.
def prepare_fork(w: World):
    root = w.work / "fk"
    for k in range(3):
        files(root / ("t%d" % k), ["%d/same.txt" % n for n in range(300)])
    files(root / "c", ["%d.txt" % n for n in range(200)])
    return [root]


def check_fork(w: World, result):
    assert (result.returncode, result.stdout) == (0, "ok 200\n"), result.stderr


# 4. Handlers installed by a library's constructor, before the layer's.
def prepare_early(w: World):
    files(w.work / "early", ["end-%d.txt" % run for run in range(4)])
    return [w.work / "early"]


def act_early(mode):
    def act(w: World):
        results = []
        for run in range(4):
            env = {"EARLY_MODE": mode, "EARLY_LOCK": str(w.work / "lock")}
            results.append(w.layer.run(EARLY_SIGNAL_TOOL, 300, w.work / "early" / ("end-%d.txt" % run), env=env))
        return results

    return act


def check_early(w: World, results):
    for r in results:
        assert r.returncode == 0 and re.fullmatch(r"handled \d+\n", r.stdout), (r.returncode, r.stdout, r.stderr)
    assert not any(p.name.startswith("lock") for p in (w.data / "Trash" / "files").iterdir())


# 5. Mount points and deep trees across devices.
def prepare_mount_point(w: World):
    w.mounts.tmpfs(w.work / "mnt")
    return [w.work / "mnt"]


def check_mount_point(w: World, result):
    assert result.stdout == "error 16\n"  # EBUSY, as without the layer
    assert os.listdir(w.work / "mnt") == []
    assert not (w.data / "Trash").exists()


def prepare_mount_with_content(w: World):
    w.mounts.tmpfs(w.work / "mnt")
    files(w.work / "mnt", ["a.txt", "sub/b.txt"])
    return [w.work / "mnt"]


def check_mount_with_content(w: World, result):
    assert result.stdout == "error 16\n"
    assert sorted(os.listdir(w.work / "mnt")) == [".Trash-%d" % UID]


def prepare_deep(w: World):
    vol = w.layer.root / "vol"
    w.mounts.tmpfs(vol)
    (vol / (".Trash-%d" % UID)).mkdir()
    (vol / (".Trash-%d" % UID)).chmod(0o777)  # refused: copied into the home trash
    deep = vol / "deep"
    level = deep
    for depth in range(200):
        level = level / "d"
        if depth % 50 == 0:
            files(level, ["at-%d.txt" % depth])
    files(level, ["bottom.txt"])
    w.state["vol"] = vol
    return [deep]


def check_deep(w: World, result):
    assert result.stdout == "ok 206\n", result.stderr
    assert not (w.state["vol"] / "deep").exists()
    assert (w.data / "Trash" / "files" / "deep").is_dir()


# 6. A link on one volume to a folder on another.
def prepare_link_volumes(w: World):
    a, b = w.layer.root / "vol-a", w.layer.root / "vol-b"
    w.mounts.tmpfs(a)
    w.mounts.tmpfs(b)
    (b / "dir").mkdir()
    (a / "lnk").symlink_to(b / "dir")
    w.state.update(a=a, b=b)
    return [a, b]


def check_link_volumes(w: World, result):
    assert result.returncode == 0, result.stderr
    assert (w.state["a"] / (".Trash-%d" % UID) / "files" / "lnk").is_symlink()
    assert not (w.state["b"] / (".Trash-%d" % UID)).exists()


# 7. The home trash's volume is the data home's.
def prepare_data_home_volume(w: World):
    dvol = w.layer.root / "dvol"
    w.mounts.tmpfs(dvol)
    w.layer.env["XDG_DATA_HOME"] = str(dvol / "data")
    files(dvol / "work", ["f.txt"])
    w.state["dvol"] = dvol
    return [dvol / "work"]


def check_data_home_volume(w: World, result):
    assert result.returncode == 0, result.stderr
    assert (w.state["dvol"] / "data" / "Trash" / "files" / "f.txt").exists()
    assert not (w.state["dvol"] / (".Trash-%d" % UID)).exists()


def trashes_data_home_volume(w: World):
    data = w.state["dvol"] / "data"
    return [(data / "Trash", data, lambda p: p)]


# 8. A read-only bind mount.
def prepare_read_only(w: World):
    files(w.work / "real", ["f.txt", "tree/g.txt"])
    w.mounts.bind(w.work / "real", w.work / "ro", read_only=True)
    return [w.work / "real"]


def act_read_only(w: World):
    return [w.layer.run("rm", w.work / "ro" / "f.txt"), w.layer.delete("fs-remove-all", w.work / "ro" / "tree")]


def check_read_only(w: World, results):
    rm, tree = results
    assert rm.returncode == 1 and "Read-only file system" in rm.stderr
    assert tree.stdout == "error 30\n"
    trash = w.data / "Trash"
    assert not (trash / "files").exists() or list((trash / "files").iterdir()) == []
    assert not (trash / "info").exists() or list((trash / "info").iterdir()) == []


# 9. Owner, group, mode, extended attributes, times and hard links across mounts.
def prepare_metadata(w: World):
    tree = w.work / "real" / "tree"
    files(tree, ["a.txt", "sub/c.txt", "plain.txt", "sub/deeper/e.txt"])
    os.link(tree / "a.txt", tree / "b.txt")
    os.link(tree / "a.txt", tree / "sub" / "a-again.txt")
    (tree / "lnk").symlink_to("sub/c.txt")
    (tree / "up").symlink_to("/")  # a link to a folder that holds the trash is still only a link
    os.mkfifo(tree / "fifo")
    for p in (tree / "a.txt", tree / "sub" / "c.txt", tree / "sub"):
        os.chown(p, 4321, 4322)
    (tree / "plain.txt").chmod(0o640)
    (tree / "sub" / "c.txt").chmod(0o4755)
    (tree / "sub").chmod(0o750)
    try:
        os.setxattr(tree / "a.txt", "user.note", b"kept")
        os.setxattr(tree / "sub", "user.folder", b"too")
    except OSError as e:
        w.state["no_xattr"] = str(e)
    for i, p in enumerate(sorted(tree.rglob("*"), key=lambda p: -len(p.parts))):
        os.utime(p, ns=(1_000_000_000_000_000_000 + i, 1_100_000_000_123_456_789 + i), follow_symlinks=False)
    os.utime(tree, ns=(1_000_000_000_000_000_000, 1_200_000_000_000_000_000))
    w.mounts.bind(w.work / "real", w.work / "bind")
    return [tree]


def check_metadata(w: World, result):
    assert result.returncode == 0, result.stderr
    assert not (w.work / "real" / "tree").exists()


def trashes_bind(w: World):
    return [(w.data / "Trash", w.data, translate_from(w.work / "bind", w.work / "real"))]


# 10. remove_all("lnk/") empties the folder behind the link and fails.
def prepare_link_slash(w: World):
    files(w.work / "target", ["a.txt", "sub/b.txt"])
    (w.work / "lnk").symlink_to("target")
    return [w.work / "target"]


def check_link_slash(w: World, result):
    assert result.stdout == "error 20\n"  # ENOTDIR, as without the layer
    assert os.listdir(w.work / "target") == [] and (w.work / "lnk").is_symlink()


# Names that are not UTF-8 are recorded percent-escaped.
def prepare_raw_name(w: World):
    raw = os.path.join(os.fsencode(w.work / "raw"), b"odd\xffname.txt")
    os.makedirs(os.path.dirname(raw))
    with open(raw, "wb") as f:
        f.write(b"raw bytes")
    w.state["raw"] = os.fsdecode(raw)
    return [w.work / "raw"]


def check_raw_name(w: World, result):
    assert result.returncode == 0, result.stderr
    info = (w.data / "Trash" / "info" / os.fsdecode(b"odd\xffname.txt.trashinfo")).read_text()
    assert "odd%FFname.txt" in info


# After the trash was emptied, a name starts again without a number.
def prepare_numbering(w: World):
    files(w.work / "n", ["%d/n.txt" % i for i in range(4)])
    return [w.work / "n" / "3"]


def act_numbering(w: World):
    code = (
        "import os, subprocess, sys\n"
        "for i in range(3): os.unlink('n/%d/n.txt' % i)\n"
        "env = dict(os.environ, QUILLO_SAFE_DELETE_ENABLED='0')\n"
        "subprocess.run(['rm', '-rf', sys.argv[1]], env=env, check=True)\n"
        "os.unlink('n/3/n.txt')\n"
    )
    return w.layer.run("/usr/bin/python3", "-c", code, w.data / "Trash")


def check_numbering(w: World, result):
    assert result.returncode == 0, result.stderr
    assert [p.name for p in (w.data / "Trash" / "files").iterdir()] == ["n.txt"]


def run_in(argv_of):
    return lambda w: w.layer.run(*argv_of(w))


CASES = [
    Case("walk over the home trash", prepare_home_walk, run_in(lambda w: ["rm", "-rf", w.layer.home / ".local"]),
         check_home_walk, trashes_home_walk),
    Case("find -delete over a volume with its trash", prepare_volume_walk,
         run_in(lambda w: ["find", w.state["vol"], "-mindepth", "1", "-delete"]), check_volume_walk,
         lambda w: [(w.state["vol"] / (".Trash-%d" % UID), w.state["vol"], lambda p: p)]),
    Case("bind mount beside an entry without a record", prepare_orphan,
         run_in(lambda w: ["rm", w.work / "bind" / "report.txt"]), check_orphan, trashes_bind),
    Case("fork while threads delete", prepare_fork, run_in(lambda w: [DELETER, "fork-while-deleting", w.work / "fk"]),
         check_fork),
    Case("handlers installed early by sigaction", prepare_early, act_early("sigaction"), check_early),
    Case("handlers installed early by sigset", prepare_early, act_early("sigset"), check_early),
    Case("rmdir of a mount point", prepare_mount_point, run_in(lambda w: [DELETER, "rmdir", w.work / "mnt"]),
         check_mount_point, lambda w: []),
    Case("remove_all of a mount point", prepare_mount_with_content,
         run_in(lambda w: [DELETER, "fs-remove-all", w.work / "mnt"]), check_mount_with_content,
         lambda w: [(w.work / "mnt" / (".Trash-%d" % UID), w.work / "mnt", lambda p: p)]),
    Case("200 levels across devices", prepare_deep, run_in(lambda w: [DELETER, "fs-remove-all", w.state["vol"] / "deep"]),
         check_deep, folder_times=True),
    Case("link to another volume", prepare_link_volumes, run_in(lambda w: ["rm", w.state["a"] / "lnk"]),
         check_link_volumes, lambda w: [(w.state["a"] / (".Trash-%d" % UID), w.state["a"], lambda p: p)]),
    Case("data home on its own volume", prepare_data_home_volume,
         run_in(lambda w: ["rm", w.state["dvol"] / "work" / "f.txt"]), check_data_home_volume, trashes_data_home_volume),
    Case("read-only bind mount", prepare_read_only, act_read_only, check_read_only, lambda w: []),
    Case("metadata across a bind mount, entry by entry", prepare_metadata,
         run_in(lambda w: ["rm", "-r", w.work / "bind" / "tree"]), check_metadata, trashes_bind),
    Case("metadata across a bind mount, one tree", prepare_metadata,
         run_in(lambda w: [DELETER, "fs-remove-all-ec", w.work / "bind" / "tree"]), check_metadata, trashes_bind,
         folder_times=True),
    Case("remove_all of link/", prepare_link_slash, run_in(lambda w: [DELETER, "fs-remove-all-ec", "lnk/"]),
         check_link_slash),
    Case("a name that is not UTF-8", prepare_raw_name, run_in(lambda w: ["rm", w.state["raw"]]), check_raw_name),
    Case("numbering after the trash was emptied", prepare_numbering, act_numbering, check_numbering),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_every_item_comes_back(layer, mounts, case):
    world = World(layer, mounts)
    roots = case.prepare(world)
    before = {root: full_snapshot(root, case.folder_times) for root in roots}
    result = case.act(world)
    case.check(world, result)
    for trash, top, translate in case.trashes(world):
        put_back(trash, top, translate)
    for root, snapshot in before.items():
        assert full_snapshot(root, case.folder_times) == snapshot, root
    if "old" in world.state:
        assert world.state["old"].read_text() == "old.txt"
    if "no_xattr" in world.state:
        pytest.skip("extended attributes not checked: %s" % world.state["no_xattr"])


def test_emptying_the_trash_on_purpose(layer):
    """With safe delete on, a tool that empties the trash leaves every
    entry with its record and says so, in the report too; entries without
    a record go. With QUILLO_SAFE_DELETE_ENABLED=0 it empties the trash."""
    files(layer.work / "t", ["a.txt", "sub/b.txt"])
    before = full_snapshot(layer.work / "t")
    assert layer.run("rm", "-r", layer.work / "t").returncode == 0
    orphan = layer.trash_files / "orphan.txt"
    orphan.write_text("no record")
    for argv in (["rm", "-rf", layer.data / "Trash"], [DELETER, "fs-remove-all", layer.data / "Trash"]):
        result = layer.run(*argv)
        assert result.returncode != 0
        assert not orphan.exists()
        assert len(list(layer.trash_info.iterdir())) == 4
        assert [l for l in fail_closed_lines(result.stderr) if KEPT in l], result.stderr
    assert layer.delete("unlink", layer.trash_info / "a.txt.trashinfo").stdout == "error 1\n"
    assert any('"operation":"kept-in-trash"' in l for l in layer.report_lines())
    put_back(layer.data / "Trash", layer.data)
    assert full_snapshot(layer.work / "t") == before
    # On purpose: the emptying tool runs without safe delete.
    assert layer.run("rm", "-r", layer.work / "t").returncode == 0
    emptied = layer.run("rm", "-rf", layer.data / "Trash", env={"QUILLO_SAFE_DELETE_ENABLED": "0"})
    assert emptied.returncode == 0 and emptied.stderr == ""
    assert not (layer.data / "Trash").exists()


def test_fail_closed_line_only_on_the_error_stream_of_start_up(layer):
    """A program that closed descriptor 2 and opened a data file as
    descriptor 2 never finds the layer's lines in that file."""
    blocker = layer.root / "blocker"
    blocker.write_text("a file where the data home should be")
    data_file = layer.root / "data-file.txt"
    data_file.write_text("the program's own data\n")
    item = layer.make("f.txt", "kept")
    code = (
        "import os, sys\n"
        "os.close(2)\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
        "assert fd == 2, fd\n"
        "try:\n    os.unlink(sys.argv[2])\nexcept OSError as e:\n    print(e.errno)\n"
    )
    result = layer.run("/usr/bin/python3", "-c", code, data_file, item, env={"XDG_DATA_HOME": str(blocker / "data")})
    assert (result.returncode, result.stdout) == (0, "20\n"), result.stderr
    assert data_file.read_text() == "the program's own data\n"
    assert item.read_text() == "kept"
    # Where descriptor 2 is still the error stream, the line is there.
    result = layer.run("rm", item, env={"XDG_DATA_HOME": str(blocker / "data")})
    assert len(fail_closed_lines(result.stderr)) == 1 and FAIL_CLOSED in result.stderr

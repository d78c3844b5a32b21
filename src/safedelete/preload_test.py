"""The file-safety layer in real processes: the test deleter (C and C++
deletion calls, also with the C++ library linked in statically), coreutils
rm and find, Python's shutil.rmtree and a C program with signal handlers,
each run with the layer preloaded. Every file lives in a scratch directory of
the build tree, outside the temporary roots, except where a test means a
temporary path or another device. What reaches the trash is put back by its
.trashinfo record read as the freedesktop Trash specification defines it,
independently of how the layer writes it."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import unquote_to_bytes

import pytest

LIBRARY = os.environ["SAFEDELETE_LIBRARY"]
DELETER = os.environ["SAFEDELETE_DELETER"]
DELETER_STATIC = os.environ["SAFEDELETE_DELETER_STATIC"]
SIGNAL_TOOL = os.environ["SAFEDELETE_SIGNAL_TOOL"]
LOWER_LAYER = os.environ["SAFEDELETE_LOWER_LAYER"]
SCRATCH = Path(os.environ["SAFEDELETE_SCRATCH"])
if any(str(SCRATCH.resolve()).startswith(root + "/") for root in ("/tmp", "/private/tmp", os.path.realpath(tempfile.gettempdir()))):
    # A build tree below a temporary root would have every file deleted for good.
    SCRATCH = Path("/dev/shm/safedelete-scratch")

GUARD_ERROR = "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] "
FAIL_CLOSED = "[safe-delete][SAFE_DELETE_FAIL_CLOSED] "
DATE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"


def read_trashinfo(info: Path) -> bytes:
    """The original path in a .trashinfo record, as the freedesktop Trash
    specification defines it: a "[Trash Info]" group whose Path= is a URI
    path (RFC 2396, percent-encoded bytes) and whose DeletionDate= is a local
    time without zone. Relative paths are left for the caller to place."""
    lines = info.read_bytes().decode("utf-8").split("\n")
    assert lines[0] == "[Trash Info]", lines
    assert lines[-1] == "", lines
    keys = dict(line.split("=", 1) for line in lines[1:-1])
    assert set(keys) == {"Path", "DeletionDate"}, keys
    assert re.fullmatch(DATE, keys["DeletionDate"]), keys
    # Only characters a URI path may hold, every other byte escaped.
    assert re.fullmatch(r"(?:[A-Za-z0-9\-._~/!$&'()*+,;=:@]|%[0-9A-Fa-f]{2})*", keys["Path"]), keys["Path"]
    return unquote_to_bytes(keys["Path"])


def original_of(info: Path, top: Path) -> bytes:
    """Where the item of that record came from. A relative path is from the
    top of its trash: the data home for the home trash, the volume's mount
    point for $topdir/.Trash-$uid and $topdir/.Trash/$uid."""
    raw = read_trashinfo(info)
    assert b"/../" not in raw + b"/" and not raw.startswith(b"../")
    return raw if raw.startswith(b"/") else os.path.join(os.fsencode(top), raw)


def restore_all(trash: Path, top: Path):
    """Puts every item of a trash back where its record says, folders of
    trashed trees re-created as needed; gives the original paths."""
    restored = []
    for info in sorted((trash / "info").iterdir()) if (trash / "info").exists() else []:
        assert info.name.endswith(".trashinfo")
        entry = os.fsencode(trash / "files" / info.name[: -len(".trashinfo")])
        original = original_of(info, top)
        os.makedirs(os.path.dirname(original), exist_ok=True)
        if os.path.isdir(entry) and not os.path.islink(entry) and os.path.isdir(original):
            os.rmdir(entry)  # an emptied folder whose content came back first
        else:
            assert not os.path.lexists(original), original
            os.rename(entry, original)
        info.unlink()
        restored.append(original)
    assert not (trash / "files").exists() or list((trash / "files").iterdir()) == []
    return restored


def snapshot(root: Path):
    """Every file's bytes and every folder of a tree, by relative path."""
    files, dirs = {}, set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirs.add(rel)
        for f in filenames:
            files[os.path.join(rel, f)] = Path(dirpath, f).read_bytes()
    return files, dirs


def make_tree(root: Path, files=None):
    """A three-level tree of six files with distinct contents."""
    for rel in files or ("a.txt", "b.bin", "l1/c.txt", "l1/l2/d.txt", "l1/l2/e 100%41.txt", "l1/m/f.txt"):
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(("content of %s\n" % rel).encode() * 3)


class Layer:
    """One scratch world: a home, a data home, a work directory, and a way to
    run programs under the layer there."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.data = root / "data"
        self.work = root / "work"
        self.report = root / "report.jsonl"
        for d in (self.home, self.data, self.work):
            d.mkdir(parents=True)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("QUILLO_", "LD_", "ASAN_", "UBSAN_"))
            and k not in ("HOST_APP_SESSION_ID", "TROVE_TRASH_DIR", "DESKWISE_CONFIG_DIR", "TMPDIR")
        }
        self.env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.data),
            QUILLO_SESSION_ID="session-1",
            QUILLO_SAFE_DELETE_REPORT_PATH=str(self.report),
            TROVE_TRASH_DIR=str(root / "no-utility"),
            LD_PRELOAD=LIBRARY,
        )

    @property
    def trash_files(self) -> Path:
        return self.data / "Trash" / "files"

    @property
    def trash_info(self) -> Path:
        return self.data / "Trash" / "info"

    def make(self, rel: str, text: str = "x") -> Path:
        p = self.work / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        return p

    def run(self, *argv, env=None, unset=(), cwd=None) -> subprocess.CompletedProcess:
        e = dict(self.env)
        e.update(env or {})
        for name in unset:
            e.pop(name, None)
        return subprocess.run(
            [str(a) for a in argv], env=e, cwd=cwd or self.work, capture_output=True, text=True, timeout=120
        )

    def delete(self, *ops_and_paths, **kw) -> subprocess.CompletedProcess:
        return self.run(DELETER, *ops_and_paths, **kw)

    def report_lines(self):
        return self.report.read_text().splitlines(keepends=True) if self.report.exists() else []

    def trashed(self, name: str, original: Path) -> str:
        """Checks the entry and its record; gives the entry's content kind."""
        assert original_of(self.trash_info / (name + ".trashinfo"), self.data) == os.fsencode(original)
        entry = self.trash_files / name
        return "dir" if entry.is_dir() and not entry.is_symlink() else "file"

    def restore(self):
        return restore_all(self.data / "Trash", self.data)

    def assert_report(self, *paths):
        lines = self.report_lines()
        assert len(lines) == len(paths)
        for line, path in zip(lines, paths):
            assert re.fullmatch(
                r'\{"operation":"trash","runtime":"native","path":' + re.escape(json.dumps(str(path), ensure_ascii=False)) + r',"timestamp":\d{13}\}\n',
                line,
            ), line


@pytest.fixture
def layer():
    root = SCRATCH / uuid.uuid4().hex[:12]
    root.mkdir(parents=True)
    yield Layer(root)
    shutil.rmtree(root, ignore_errors=True)


def fail_closed_lines(stderr: str):
    return [l for l in stderr.splitlines() if l.startswith(FAIL_CLOSED)]


# Each replaced call on what it removes: file, empty directory, tree.
CALLS = [
    ("unlink", "file", "ok 0"),
    ("remove", "file", "ok 0"),
    ("unlinkat", "file", "ok 0"),
    ("fs-remove", "file", "ok 1"),
    ("fs-remove-ec", "file", "ok 1"),
    ("fs-remove-all", "file", "ok 1"),
    ("rmdir", "empty-dir", "ok 0"),
    ("remove", "empty-dir", "ok 0"),
    ("unlinkat-dir", "empty-dir", "ok 0"),
    ("fs-remove", "empty-dir", "ok 1"),
    ("fs-remove-all", "tree", "ok 4"),
    ("fs-remove-all-ec", "tree", "ok 4"),
]


@pytest.mark.parametrize("op,kind,printed", CALLS)
def test_each_call_moves_to_the_trash_with_its_record(layer, op, kind, printed):
    name = "café " + kind + (".txt" if kind == "file" else "")
    target = layer.work / name
    if kind == "file":
        layer.make(name, "keep me")
    else:
        target.mkdir()
        if kind == "tree":
            layer.make(name + "/sub/inner.txt")
            layer.make(name + "/top.txt")
    result = layer.delete(op, name)  # relative to the working directory
    assert result.stdout == printed + "\n", result.stderr
    assert not target.exists()
    assert layer.trashed(name, target) == ("file" if kind == "file" else "dir")
    if kind == "file":
        assert (layer.trash_files / name).read_text() == "keep me"
    if kind == "tree":
        assert (layer.trash_files / name / "sub" / "inner.txt").exists()
    assert "/caf%C3%A9%20" in (layer.trash_info / (name + ".trashinfo")).read_text()
    layer.assert_report(target)
    assert result.stderr == ""


def test_same_names_get_unique_entries_through_rm_and_the_deleter(layer):
    first = layer.make("a/notes.txt", "first")
    second = layer.make("b/notes.txt", "second")
    third = layer.make("c/notes.txt", "third")
    assert layer.run("rm", first).returncode == 0
    assert layer.delete("unlink", second).returncode == 0
    assert layer.run("rm", "-f", third).returncode == 0
    for name, original, text in (("notes.txt", first, "first"), ("notes.1.txt", second, "second"), ("notes.2.txt", third, "third")):
        assert layer.trashed(name, original) == "file"
        assert (layer.trash_files / name).read_text() == text
    layer.assert_report(first, second, third)


# Programs that walk a tree and remove each entry under a directory handle.
TREE_TOOLS = [
    ("rm -r", lambda t: ["rm", "-r", t]),
    ("rm -rf", lambda t: ["rm", "-rf", t]),
    ("find -delete", lambda t: ["find", t, "-delete"]),
    ("shutil.rmtree", lambda t: ["/usr/bin/python3", "-c", "import shutil, sys; shutil.rmtree(sys.argv[1])", t]),
    ("static remove_all", lambda t: [DELETER_STATIC, "fs-remove-all", t]),
]


@pytest.mark.parametrize("tool", [t[1] for t in TREE_TOOLS], ids=[t[0] for t in TREE_TOOLS])
def test_tree_deletions_keep_every_file(layer, tool):
    tree = layer.work / "tree"
    make_tree(tree)
    before = snapshot(tree)
    result = layer.run(*tool("tree"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert not tree.exists()
    # Every file and folder has its own entry and record (6 files, 4 folders).
    assert len(list(layer.trash_info.iterdir())) == 10
    assert len(layer.report_lines()) == 10
    restored = layer.restore()
    assert os.fsencode(layer.work / "tree" / "l1" / "l2" / "e 100%41.txt") in restored
    assert snapshot(tree) == before


def test_the_handle_rule_sees_the_handle_folder(layer):
    # A name under a handle whose folder is a link is kept at the link's target.
    (layer.work / "real" / "in").mkdir(parents=True)
    layer.make("real/in/h.txt", "under a handle")
    (layer.work / "via").symlink_to(layer.work / "real" / "in")
    result = layer.run(
        "/usr/bin/python3", "-c", "import os; fd = os.open('via', os.O_RDONLY | os.O_DIRECTORY); os.unlink('h.txt', dir_fd=fd)"
    )
    assert result.returncode == 0, result.stderr
    assert layer.trashed("h.txt", layer.work / "real" / "in" / "h.txt") == "file"


def test_temporary_paths_are_deleted_for_good(layer):
    tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
    try:
        (tmp / "f.txt").write_text("x")
        (tmp / "tree" / "sub").mkdir(parents=True)
        result = layer.run("rm", tmp / "f.txt")
        assert result.returncode == 0
        result = layer.delete("fs-remove-all", tmp / "tree")
        assert result.stdout == "ok 2\n"
        assert list(tmp.iterdir()) == []
        assert not layer.trash_files.exists()
        assert layer.report_lines() == []
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_without_a_session_id_nothing_changes(layer):
    for env, unset in (({}, ["QUILLO_SESSION_ID"]), ({"QUILLO_SAFE_DELETE_ENABLED": "0"}, [])):
        item = layer.make("plain.txt")
        layer.make("tree/x")
        result = layer.delete("unlink", item, "fs-remove-all", "tree", env=env, unset=unset)
        assert result.stdout == "ok 0\nok 2\n"
        assert layer.run("rm", "-f", "never-there", env=env, unset=unset).returncode == 0
        assert not item.exists() and not (layer.work / "tree").exists()
        assert not (layer.data / "Trash").exists()
        assert layer.report_lines() == []
    # The host application's session id is the fallback.
    item = layer.make("hosted.txt")
    assert layer.delete("unlink", item, env={"HOST_APP_SESSION_ID": "h"}, unset=["QUILLO_SESSION_ID"]).returncode == 0
    assert layer.trashed("hosted.txt", item) == "file"


def test_replayed_missing_paths_succeed_silently(layer):
    replay = layer.root / "replay.json"
    replay.write_text(json.dumps([str(layer.work / "gone.txt"), str(layer.work / "gone-dir"), 7]))
    env = {"QUILLO_SAFE_DELETE_BULK_REPLAY_FILE": str(replay)}
    result = layer.delete(
        "unlink", "gone.txt", "rmdir", "gone-dir", "fs-remove-all", "gone-dir", "unlink", "other.txt", "fs-remove", "other.txt",
        env=env,
    )
    assert result.stdout == "ok 0\nok 0\nok 0\nerror 2\nok 0\n"
    assert result.stderr == ""
    assert layer.run("rm", "gone.txt", env=env).returncode == 0


def test_native_refusals_and_links(layer):
    layer.make("full/x")
    (layer.work / "real").mkdir()
    layer.make("real/kept.txt")
    (layer.work / "link").symlink_to(layer.work / "real")
    layer.make("handle.txt")
    result = layer.delete("rmdir", "full", "fs-remove-all", "link", "unlinkat-handle", "handle.txt")
    assert result.stdout == "error 39\nok 1\nok 0\n"
    assert (layer.work / "full" / "x").exists()
    assert (layer.trash_files / "link").is_symlink()  # the link went, its target stays
    assert (layer.work / "real" / "kept.txt").exists()
    assert not (layer.work / "handle.txt").exists() and layer.trashed("handle.txt", layer.work / "handle.txt") == "file"


class TestGuard:
    @pytest.fixture
    def guard(self, layer):
        script = layer.root / "guard.sh"
        log = layer.root / "guard.log"
        layer.env.update(
            QUILLO_SAFE_DELETE_BULK_STATE_DIR=str(layer.root / "state"),
            QUILLO_TOOL_CALL_ID="call-7",
            QUILLO_SAFE_DELETE_BULK_GUARD=str(script),
            QUILLO_NODE_BIN="/bin/sh",
            NODE_OPTIONS="--inspect",
        )

        def write(body: str):
            script.write_text(
                "echo \"args=$*\" >> '%s'\n"
                "echo \"node_options=[$NODE_OPTIONS] electron=[$ELECTRON_RUN_AS_NODE] preload=[$LD_PRELOAD]\" >> '%s'\n"
                "%s\n" % (log, log, body)
            )
            return log

        return write

    def test_allowing_guard_sees_the_target_and_a_clean_environment(self, layer, guard):
        log = guard("exit 0")
        item = layer.make("a.txt")
        result = layer.delete("unlink", item, env={"QUILLO_NODE_RUN_AS_NODE": "1"})
        assert result.stdout == "ok 0\n"
        assert layer.trashed("a.txt", item) == "file"
        assert log.read_text() == "args=check --target %s\nnode_options=[] electron=[1] preload=[]\n" % item

    @pytest.mark.parametrize(
        "body,line",
        [
            ("echo '  bulk delete refused: 40 files  ' >&2; exit 1", "bulk delete refused: 40 files"),
            ("exit 2", GUARD_ERROR + "exit 2"),
        ],
    )
    def test_veto_stops_the_process_and_the_items_stay(self, layer, guard, body, line):
        guard(body)
        a = layer.make("a.txt")
        b = layer.make("b.txt")
        result = layer.delete("unlink", a, "unlink", b)
        assert result.returncode == 1
        assert result.stdout == ""
        assert result.stderr == line + "\n"
        assert a.exists() and b.exists()
        assert layer.report_lines() == []
        # rm stops the same way.
        result = layer.run("rm", a)
        assert (result.returncode, result.stderr, a.exists()) == (1, line + "\n", True)

    def test_guard_that_cannot_start(self, layer, guard):
        guard("exit 0")
        item = layer.make("a.txt")
        result = layer.delete("unlink", item, env={"QUILLO_NODE_BIN": str(layer.root / "no-node")})
        assert result.returncode == 1
        assert result.stderr == GUARD_ERROR + "No such file or directory: '%s'\n" % (layer.root / "no-node")
        assert item.exists()

    @pytest.mark.parametrize("guard_path,shown", [(None, "unset"), ("missing.sh", "<path>")])
    def test_unavailable_guard(self, layer, guard, guard_path, shown):
        guard("exit 0")
        env = {}
        unset = []
        if guard_path is None:
            unset = ["QUILLO_SAFE_DELETE_BULK_GUARD"]
        else:
            env["QUILLO_SAFE_DELETE_BULK_GUARD"] = str(layer.root / guard_path)
            shown = str(layer.root / guard_path)
        item = layer.make("a.txt")
        tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
        try:
            (tmp / "t.txt").write_text("x")
            # A temporary path never reaches the guard; the first trash move does.
            result = layer.delete("unlink", tmp / "t.txt", "unlink", item, env=env, unset=unset)
            assert not (tmp / "t.txt").exists()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        assert result.returncode == 1
        assert result.stdout == "ok 0\n"
        assert result.stderr == GUARD_ERROR + "msg=helper-unavailable guard=" + shown + "\n"
        assert item.exists()


def utility(layer, body: str) -> Path:
    d = layer.root / "utility"
    d.mkdir(exist_ok=True)
    machine = os.uname().machine.lower()
    arch = {"x86_64": "x64", "amd64": "x64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)
    exe = d / ("linux-" + arch)
    exe.write_text("#!/bin/sh\n" + body + "\n")
    exe.chmod(0o755)
    layer.env["TROVE_TRASH_DIR"] = str(d)
    return d


def test_trash_utility_moves_and_is_reported(layer):
    moved = layer.root / "moved"
    moved.mkdir()
    utility(layer, "mv \"$1\" '%s'/" % moved)
    item = layer.make("u.txt")
    result = layer.delete("unlink", item)
    assert result.stdout == "ok 0\n"
    assert (moved / "u.txt").exists()
    assert not layer.trash_files.exists()
    layer.assert_report(item)


@pytest.mark.parametrize("op,expected", [("unlink", "error 5"), ("fs-remove-all", "error 5"), ("fs-remove-all-ec", "error 5")])
def test_refusing_utility_fails_closed(layer, op, expected):
    utility(layer, "echo 'disk says no' >&2; exit 1")
    item = layer.make("tree/f.txt") if op != "unlink" else layer.make("f.txt")
    target = item.parent if op != "unlink" else item
    result = layer.delete(op, target)
    assert result.stdout == expected + "\n"
    assert item.exists()
    assert fail_closed_lines(result.stderr) == [
        FAIL_CLOSED
        + json.dumps({"target": str(target), "reason": "trash-failed", "detail": "[safe-delete] 操作失败: disk says no"}, ensure_ascii=False)
    ]
    assert layer.report_lines() == []


def test_failed_move_leaves_the_item_and_one_line(layer):
    blocker = layer.root / "blocker"
    blocker.write_text("a file where the data home should be")
    env = {"XDG_DATA_HOME": str(blocker / "data")}
    item = layer.make("f.txt", "precious")
    layer.make("tree/sub/x.txt")
    (layer.work / "empty").mkdir()
    result = layer.delete("unlink", item, "fs-remove-all", "tree", "rmdir", "empty", env=env)
    assert result.stdout == "error 20\nerror 20\nerror 20\n"
    lines = fail_closed_lines(result.stderr)
    assert len(lines) == 3
    first = json.loads(lines[0][len(FAIL_CLOSED):])
    assert list(first) == ["target", "reason", "detail"]
    assert first["target"] == str(item) and first["reason"] == "trash-failed"
    assert "Not a directory" in first["detail"]
    assert item.read_text() == "precious"
    assert (layer.work / "tree" / "sub" / "x.txt").exists() and (layer.work / "empty").is_dir()
    # rm reports its own failure beside the fail-closed line.
    result = layer.run("rm", item, env=env)
    assert result.returncode == 1 and len(fail_closed_lines(result.stderr)) == 1 and item.exists()


def test_a_further_layer_below_keeps_working(layer):
    log = layer.root / "lower.log"
    tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
    try:
        (tmp / "t.txt").write_text("x")
        item = layer.make("w.txt")
        env = {"LD_PRELOAD": LIBRARY + ":" + LOWER_LAYER, "LOWER_LAYER_LOG": str(log)}
        result = layer.delete("unlink", tmp / "t.txt", "unlink", item, env=env)
        assert result.stdout == "ok 0\nok 0\n"
        # The temporary file reached the lower layer; the trash move did not delete anything.
        assert log.read_text() == "unlink %s\n" % (tmp / "t.txt")
        assert layer.trashed("w.txt", item) == "file"
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_dot_dot_through_a_linked_folder_is_the_kernels_file(layer):
    # lnk points into real/sub; lnk/../f is real/f for the kernel, not ./f.
    (layer.work / "real" / "sub").mkdir(parents=True)
    (layer.work / "lnk").symlink_to(layer.work / "real" / "sub")
    kernel_file = layer.make("real/f", "the kernel's file")
    bystander = layer.make("f", "a bystander")
    result = layer.run("rm", "lnk/../f")
    assert result.returncode == 0, result.stderr
    assert bystander.read_text() == "a bystander"
    assert not kernel_file.exists()
    assert layer.trashed("f", kernel_file) == "file"
    # Without a bystander the kernel's file is still kept, not deleted for good.
    other = layer.make("real/g", "kept")
    assert layer.run("rm", "lnk/../g").returncode == 0
    assert layer.trashed("g", other) == "file"
    assert (layer.trash_files / "g").read_text() == "kept"
    layer.assert_report(kernel_file, other)


def test_unlink_in_a_signal_handler_never_crashes_or_hangs(layer):
    # The handlers delete a lock file while the main loop allocates. Inside a
    # handler the layer stands aside: the lock file is deleted for good.
    # After a handler left by siglongjmp, and at the end, deletions reach the
    # layer again.
    for run in range(12):
        after_jump = layer.make("after-jump-%d.txt" % run)
        at_end = layer.make("at-end-%d.txt" % run)
        result = layer.run(SIGNAL_TOOL, layer.work / "lock", 400, after_jump, at_end)
        assert result.returncode == 0, (run, result.returncode, result.stdout, result.stderr)
        assert re.fullmatch(r"handled \d+\n", result.stdout), result.stdout
        assert layer.trashed(after_jump.name, after_jump) == "file"
        assert layer.trashed(at_end.name, at_end) == "file"
    assert not any(p.name.startswith("lock") for p in layer.trash_files.iterdir())


def test_the_trash_is_emptied_with_safe_delete_off(layer):
    tree = layer.work / "tree"
    make_tree(tree)
    assert layer.run("rm", "-r", tree).returncode == 0
    entries = len(list(layer.trash_files.iterdir()))
    assert entries == 10
    # With the layer on, entries with their records stay (see preload_faults_test.py).
    result = layer.run("rm", "-rf", layer.data / "Trash")
    assert result.returncode == 1
    assert len(list(layer.trash_files.iterdir())) == 10
    # Emptying the trash on purpose: every deletion there is real.
    result = layer.run("rm", "-rf", layer.data / "Trash", env={"QUILLO_SAFE_DELETE_ENABLED": "0"})
    assert result.returncode == 0, result.stderr
    assert not (layer.data / "Trash").exists()
    # One process trashes, the trash is emptied meanwhile, and it trashes again.
    a, b = layer.make("a.txt", "a"), layer.make("b.txt", "b")
    code = (
        "import os, subprocess, sys; os.unlink(sys.argv[1]);"
        " subprocess.run(['rm', '-rf', sys.argv[2]], env=dict(os.environ, QUILLO_SAFE_DELETE_ENABLED='0'), check=True);"
        " os.unlink(sys.argv[3])"
    )
    result = layer.run("/usr/bin/python3", "-c", code, a, layer.data / "Trash", b)
    assert result.returncode == 0, result.stderr
    assert layer.restore() == [os.fsencode(b)]


@pytest.mark.parametrize(
    "name",
    ["100%41.txt", "a b#c?d&e=f+g;h.txt", "%", "caf\u00e9%20.txt", "tab\there.txt", "q'\"<>.txt", "\\back.txt"],
)
def test_names_come_back_exactly(layer, name):
    item = layer.make(name, "x")
    assert layer.run("rm", item).returncode == 0
    assert layer.restore() == [os.fsencode(item)]
    assert item.read_text() == "x"


@pytest.mark.parametrize("length", [245, 246, 250, 255])
def test_long_names_are_kept(layer, length):
    names = ["n" * (length - 4) + ".txt", "\u65e5" * ((length - 4) // 3) + "x" * ((length - 4) % 3) + ".txt"]
    for name in names:
        assert len(name.encode()) == length
        for copy in range(2):
            item = layer.make("%d/%s" % (copy, name), "copy %d" % copy)
            result = layer.run("rm", item)
            assert result.returncode == 0, result.stderr
    for entry in layer.trash_files.iterdir():
        assert len(os.fsencode(entry.name + ".trashinfo")) <= 255
        assert entry.name.endswith(".txt")
        entry.name.encode("utf-8")  # never cut inside a character
    restored = layer.restore()
    assert len(restored) == 4
    for name in names:
        for copy in range(2):
            assert (layer.work / str(copy) / name).read_text() == "copy %d" % copy


def test_same_name_deletions_at_once_all_succeed(layer):
    # Several processes delete different files of one name at the same time.
    for proc in range(6):
        for i in range(25):
            layer.make("p%d/%d/same.txt" % (proc, i), "%d/%d" % (proc, i))
    before = snapshot(layer.work)
    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda p: layer.run("find", "p%d" % p, "-name", "same.txt", "-delete"), range(6)))
    for r in results:
        assert r.returncode == 0 and r.stderr == "", r.stderr
    names = {p.name for p in layer.trash_files.iterdir()}
    assert names == {"same.txt"} | {"same.%d.txt" % n for n in range(1, 150)}
    layer.restore()
    assert snapshot(layer.work) == before


def test_many_deletions_of_one_name_do_not_search_from_the_start(layer):
    # 1,500 files named package.json in one rm: each free name is found with
    # a few look-ups, not by trying every earlier number (which would take
    # about n*n/2 = 1.1 million look-ups). Counted, not timed.
    for i in range(1500):
        layer.make("pk/%d/package.json" % i, str(i))
    counts = layer.root / "strace.txt"
    env = dict(layer.env)
    result = subprocess.run(
        ["strace", "-f", "-c", "-o", str(counts), "-e", "trace=%stat,access,faccessat,faccessat2,readlink", "rm", "-r", "pk"],
        env=env, cwd=layer.work, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    total = int(re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", counts.read_text(), re.M).group(1))
    assert total < 1500 * 60, counts.read_text()
    names = {p.name for p in layer.trash_files.iterdir() if p.name.startswith("package")}
    assert names == {"package.json"} | {"package.%d.json" % n for n in range(1, 1500)}


def on_shm():
    shm = Path("/dev/shm")
    SCRATCH.mkdir(parents=True, exist_ok=True)
    return shm.is_dir() and os.stat(shm).st_dev != os.stat(SCRATCH).st_dev


@pytest.mark.skipif(not on_shm(), reason="needs /dev/shm on a device of its own")
class TestOtherVolume:
    """Items on another device (/dev/shm, a tmpfs outside the temporary
    roots): the volume's own trash, only when it is the user's own."""

    @pytest.fixture
    def volume(self):
        uid = os.getuid()
        own = [Path("/dev/shm/.Trash-%d" % uid), Path("/dev/shm/.Trash")]
        if any(p.exists() or p.is_symlink() for p in own):
            pytest.skip("/dev/shm already has a trash")
        work = Path(tempfile.mkdtemp(prefix="safedelete-vol-", dir="/dev/shm"))
        try:
            yield work, own[0]
        finally:
            shutil.rmtree(work, ignore_errors=True)
            for p in own:
                if p.is_symlink() or p.is_file():
                    p.unlink()
                elif p.exists():
                    shutil.rmtree(p, ignore_errors=True)

    def test_own_volume_trash_records_relative_paths(self, layer, volume):
        work, trash = volume
        make_tree(work / "tree")
        before = snapshot(work / "tree")
        result = layer.run("rm", "-r", work / "tree")
        assert result.returncode == 0, result.stderr
        assert (os.lstat(trash).st_mode & 0o7777) == 0o700
        for info in (trash / "info").iterdir():
            assert not read_trashinfo(info).startswith(b"/")
        restore_all(trash, Path("/dev/shm"))
        assert snapshot(work / "tree") == before

    @pytest.mark.parametrize("prepared", ["world-writable", "other-owner", "link", "shared-not-sticky"])
    def test_a_trash_prepared_by_someone_else_is_not_used(self, layer, volume, prepared):
        work, trash = volume
        if prepared == "world-writable":
            trash.mkdir()
            trash.chmod(0o777)
        elif prepared == "other-owner":
            if os.getuid() != 0:
                pytest.skip("needs root to give a folder away")
            trash.mkdir(mode=0o700)
            os.chown(trash, 65534, 65534)
        elif prepared == "link":
            (work / "elsewhere").mkdir(mode=0o700)
            trash.symlink_to(work / "elsewhere")
        else:
            shared = Path("/dev/shm/.Trash")
            shared.mkdir()
            shared.chmod(0o777)  # no sticky bit: not the shared trash
            trash.mkdir()
            trash.chmod(0o777)
        secret = work / "private.txt"
        secret.write_text("private")
        os.utime(secret, (1_000_000_000, 1_200_000_000))
        result = layer.run("rm", secret)
        assert result.returncode == 0, result.stderr
        assert not secret.exists()
        assert not (trash / "files").exists() and not (work / "elsewhere" / "files").exists()
        assert not Path("/dev/shm/.Trash/%d" % os.getuid()).exists()
        # It went to the home trash instead, its modification time kept.
        assert layer.trashed("private.txt", secret) == "file"
        assert os.stat(layer.trash_files / "private.txt").st_mtime == 1_200_000_000

    def test_sticky_shared_trash_gets_a_private_folder(self, layer, volume):
        work, _ = volume
        shared = Path("/dev/shm/.Trash")
        shared.mkdir()
        shared.chmod(0o1777)
        item = work / "s.txt"
        item.write_text("s")
        assert layer.run("rm", item).returncode == 0
        mine = shared / str(os.getuid())
        assert (os.lstat(mine).st_mode & 0o7777) == 0o700
        assert restore_all(mine, Path("/dev/shm")) == [os.fsencode(item)]


def test_guard_whose_status_cannot_be_learnt_refuses(layer):
    # A program that ignores SIGCHLD: its children are reaped by the system
    # and their exit status is lost. The guard then counts as having refused.
    script = layer.root / "guard.sh"
    script.write_text("exit 0\n")
    layer.env.update(
        QUILLO_SAFE_DELETE_BULK_STATE_DIR=str(layer.root / "state"),
        QUILLO_TOOL_CALL_ID="call-7",
        QUILLO_SAFE_DELETE_BULK_GUARD=str(script),
        QUILLO_NODE_BIN="/bin/sh",
    )
    item = layer.make("a.txt")
    code = "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.unlink(sys.argv[1]); print('deleted')"
    result = layer.run("/usr/bin/python3", "-c", code, item)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(GUARD_ERROR + "guard exit status unknown"), result.stderr
    assert item.exists()
    # With SIGCHLD handled as usual the same guard allows it.
    result = layer.run("/usr/bin/python3", "-c", code.replace("signal.SIG_IGN", "signal.SIG_DFL"), item)
    assert (result.returncode, result.stdout) == (0, "deleted\n"), result.stderr
    assert layer.trashed("a.txt", item) == "file"


def test_utility_whose_status_cannot_be_learnt_fails_closed(layer):
    utility(layer, "exit 0")
    item = layer.make("u.txt")
    code = "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.unlink(sys.argv[1])"
    result = layer.run("/usr/bin/python3", "-c", code, item)
    assert result.returncode == 1
    assert "exit status unknown" in fail_closed_lines(result.stderr)[0]
    assert item.exists()


def test_fail_closed_line_escapes_bytes_that_are_not_utf8(layer):
    name = b"odd\xffname.txt"
    item = os.path.join(os.fsencode(layer.work), name)
    with open(item, "wb") as f:
        f.write(b"x")
    blocker = layer.root / "blocker"
    blocker.write_text("a file where the data home should be")
    e = dict(layer.env, XDG_DATA_HOME=str(blocker / "data"))
    result = subprocess.run([b"rm", item], env=e, cwd=layer.work, capture_output=True, timeout=60)
    assert result.returncode == 1
    assert os.path.exists(item)
    lines = [l for l in result.stderr.split(b"\n") if l.startswith(FAIL_CLOSED.encode())]
    assert len(lines) == 1
    lines[0].decode("utf-8")  # no raw invalid byte
    # Shown as the lone surrogate that stands for the byte, as Python's
    # surrogateescape names it: json reads it back to the very name.
    assert json.loads(lines[0][len(FAIL_CLOSED):])["target"] == os.fsdecode(item)
    assert b"odd\\udcffname.txt" in lines[0]


def test_relative_data_home_is_ignored(layer):
    item = layer.make("r.txt", "r")
    result = layer.run("rm", item, env={"XDG_DATA_HOME": "relative/data"})
    assert result.returncode == 0, result.stderr
    assert not (layer.work / "relative").exists()
    home_trash = layer.home / ".local" / "share" / "Trash"
    assert restore_all(home_trash, layer.home / ".local" / "share") == [os.fsencode(item)]

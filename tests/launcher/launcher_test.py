#!/usr/bin/env python3
"""Unmodified Windows programs under quorrick-run.exe, run under Wine.

Planted bugs, built against each C runtime the toolchain offers (and one built as the
platform's own compiler builds a program, with its PDB), give their exact reports,
the launcher's lines naming the block and its allocation site; a leak is symbolized to its
function and line, and the sites made wholly in the runtime or the system stay out of the
leak report unless asked for; a DLL loaded late is served from its start-up code on and
frees across the module boundary; a program with no C runtime DLL gets the notice; a
program of the other word size is refused, naming the launcher to use; children are
followed only when asked. The programs Wine ships as Windows executables (reg, cmd, find,
xcopy, cabarc, expand, findstr, fc) give the output and exit status of a plain run and no
report; the time of each, plain and under the launcher, is printed (not asserted).

    launcher_test.py --wine WINE --build-dir DIR --source-dir tests/launcher \\
        --tools-dir tools --ucrt ON|OFF [unittest arguments]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
TRACKING = "use_callstack 1 use_histogram 1 use_traceIdentifiers 1"
SETTINGS = [("defaults", ""), ("tracking", TRACKING)]
LEAKS = "use_callstack 1 leakreport leaks.txt"


def windows_path(path):
    """Wine's drive Z: is the root of the Linux file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def environment(settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORRICK_SETTINGS", "QUORRICK_RUN_DIR", "QUORRICK_LAUNCHED")}
    if settings:
        env["QUORRICK_SETTINGS"] = settings
    return env


def run(command, cwd, settings=None, launcher=True, run_dir=None, options=(), stdin=None):
    """The command under Wine, through the launcher unless `launcher` is false. The run
    folder is `run_dir` (-o), made under cwd's parent when not given."""
    if launcher and run_dir is None:
        run_dir = tempfile.mkdtemp(prefix="run-", dir=os.path.dirname(cwd))
    full = [ARGS.wine]
    if launcher:
        full += [os.path.join(ARGS.build_dir, "quorrick-run.exe"), "-o", windows_path(run_dir)]
        full += list(options)
    full += command
    started = time.monotonic()
    result = subprocess.run(full, cwd=cwd, env=environment(settings), input=stdin,
                            capture_output=True, timeout=900)
    result.seconds = time.monotonic() - started
    result.run_dir = run_dir
    return result


def reports(stderr):
    return [line for line in stderr.decode(errors="replace").splitlines()
            if line.startswith("QJ7 Memory Error")]


def process_folders(run_dir):
    return [os.path.join(run_dir, name) for name in sorted(os.listdir(run_dir))
            if os.path.isdir(os.path.join(run_dir, name))]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def source_line(name, mark):
    lines = read_text(os.path.join(ARGS.source_dir, name)).splitlines()
    return next(i for i, text in enumerate(lines, 1) if mark in text)


def symbolize(path):
    out = re.sub(r"\.txt$", ".symbolized.txt", path)
    subprocess.run([sys.executable, os.path.join(ARGS.tools_dir, "symbolize_leaks.py"), path,
                    "--search-dir", ARGS.build_dir, "-o", out], check=True, capture_output=True)
    return read_text(out)


def is_64bit():
    with open(os.path.join(ARGS.build_dir, "quorrick-run.exe"), "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    return head[pe + 4:pe + 6] == b"\x64\x86"


class Case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="launcher-test-")
        self.dir = os.path.join(self.root, "work")
        os.mkdir(self.dir)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def assertClean(self, result, what=""):
        self.assertEqual(reports(result.stderr), [], what)
        for folder in process_folders(result.run_dir):
            self.assertFalse(os.path.exists(os.path.join(folder, "error.txt")), what)


class PlantedBugs(Case):
    """Each mistake gives its exact report and the launcher's lines, for each runtime."""

    # mode, the report's text ({p}: the pointer the program printed), the size the
    # launcher names (None: the pointer is no block's), and whether the mistake is one of
    # the C++ runtime's (found where operator new and delete are imported from its DLL).
    CASES = [
        ("overrun", "Quorrick.dll: tailguard: block tail corruption detected: actual block size {gross} at {p-front}", 13, False),
        ("double-free", "memory.dll: free() called twice for memory {p}", 24, False),
        ("foreign", "memory.dll: free() ptr outside range of memoryDLL allocations, ptr:{p}", None, False),
        ("aligned-free", "memory.dll: free() called for memory allocated with _aligned_malloc() {p}", 48, False),
        ("new-array-delete", "memory.dll: operator delete called for memory allocated with operator new[] {p}", 24, True),
        ("malloc-delete", "memory.dll: operator delete called for memory allocated with malloc() {p}", 4, True),
    ]
    def programs(self):
        found = [("msvcrt", "launcher_planted.exe", True)]
        if ARGS.ucrt == "ON":
            # Its C++ runtime is linked in: operator new and delete are not imports.
            found.append(("ucrt", "launcher_planted_ucrt.exe", False))
        return found

    def expand(self, text, pointer, label):
        gross, front = self.OVERRUN_SIZES[label]
        text = text.replace("{gross}", str(gross)).replace("{p-front}", "0x%x" % (pointer - front))
        return text.replace("{p}", "0x%x" % pointer)

    def setUp(self):
        super().setUp()
        # The overrun's block: its gross size and head; with call stacks and trace
        # identifiers their two 4-byte words join the head.
        self.OVERRUN_SIZES = {"defaults": (25, 8), "tracking": (33, 16)}

    def test_each_mistake_gives_its_report(self):
        for runtime, exe, cxx_imports in self.programs():
            for mode, text, size, cxx in self.CASES:
                for label, settings in SETTINGS:
                    with self.subTest(runtime=runtime, mode=mode, settings=label):
                        result = run([os.path.join(ARGS.build_dir, exe), mode], self.dir, settings)
                        m = re.match(rb"pointer 0x([0-9a-f]+)\r?\n$", result.stdout)
                        self.assertIsNotNone(m, result.stdout)
                        pointer = int(m.group(1), 16)
                        if cxx and not cxx_imports:
                            self.assertEqual((reports(result.stderr), result.returncode), ([], 0))
                            continue
                        expected = "QJ7 Memory Error: " + self.expand(text, pointer, label)
                        self.assertEqual(reports(result.stderr), [expected], result.stderr)
                        self.assertEqual(result.returncode, 3)
                        stderr = result.stderr.decode(errors="replace")
                        named = r"quorrick-run: %s \(pid \d+\): pointer 0x%x \(%s\)" % (
                            re.escape(exe[:-4]), pointer,
                            "size unknown" if size is None else "%d bytes" % size)
                        self.assertRegex(stderr, named)
                        if label == "tracking" and size is not None and mode != "double-free":
                            self.assertRegex(stderr, r"  allocated at:\r?\n    #0 0x[0-9a-f]+ \[%s\+0x[0-9a-f]+\]"
                                             % re.escape(exe))
                            [folder] = process_folders(result.run_dir)
                            self.assertRegex(symbolize(os.path.join(folder, "error.txt")),
                                             r"#\d+ 0x[0-9a-f]+ in main at \S*planted\.cpp:\d+ ")

    def test_clean_program_runs_clean(self):
        for runtime, exe, _ in self.programs():
            for label, settings in SETTINGS:
                with self.subTest(runtime=runtime, settings=label):
                    result = run([os.path.join(ARGS.build_dir, exe), "clean"], self.dir, settings)
                    self.assertEqual((result.stdout.strip(), result.returncode), (b"clean ok", 0),
                                     result.stderr)
                    self.assertClean(result, label)

    def test_leak_symbolized_to_its_function_and_line(self):
        line = source_line("planted.cpp", "// site: leak")
        size_type = "unsigned long long" if is_64bit() else "unsigned int"
        for runtime, exe, _ in self.programs():
            with self.subTest(runtime=runtime):
                result = run([os.path.join(ARGS.build_dir, exe), "leak"], self.dir, LEAKS)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertClean(result)
                [folder] = process_folders(result.run_dir)
                self.assertRegex(os.path.basename(folder), r"^%s\.\d+$" % re.escape(exe[:-4]))
                text = symbolize(os.path.join(folder, "leaks.txt"))
                self.assertRegex(text, r"\nalloc .*\n    #0 0x[0-9a-f]+ in .*leakyFunction\(%s\) at "
                                 r"\S*planted\.cpp:%d " % (re.escape(size_type), line))

    def test_report_page_of_a_launched_run(self):
        # The page of a launched run: the sections its files fill (the status text written
        # at the end, the histogram, the leak report and its flame graph), and for the
        # others a note naming the setting that fills them.
        exe = self.programs()[0][1]
        result = run([os.path.join(ARGS.build_dir, exe), "leak"], self.dir,
                     LEAKS + " use_histogram 1")
        self.assertEqual(result.returncode, 0, result.stderr)
        [folder] = process_folders(result.run_dir)
        symbolize(os.path.join(folder, "leaks.txt"))
        done = subprocess.run([sys.executable, os.path.join(ARGS.tools_dir, "quorrick-report"),
                               result.run_dir], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(result.run_dir, "report.html"), encoding="utf-8") as f:
            page = f.read()
        sections = dict(re.findall(r'<section id="p0-(\w+)" class="(\w+)">', page))
        self.assertEqual(sections, {"summary": "present", "sizes": "present", "frames": "missing",
                                    "names": "missing", "traces": "missing",
                                    "resources": "missing", "flame": "present",
                                    "leaks": "present", "churn": "missing"})
        self.assertRegex(page, r'id="p0-names" class="missing"><h3>[^<]*</h3><p class="note">'
                               r'[^<]*use_traceIdentifiers 1')
        self.assertRegex(page, r"leakyFunction\(")

    def test_platform_compiler_program_with_its_pdb(self):
        # Built by clang in the platform compiler's mode against msvcrt.dll: the double
        # release is reported, and the leak symbolized through the program's PDB.
        exe = os.path.join(ARGS.build_dir, "planted_platform.exe")
        result = run([exe, "double-free"], self.dir)
        m = re.match(rb"pointer 0x([0-9a-f]+)\n$", result.stdout)
        self.assertIsNotNone(m, result.stdout)
        self.assertEqual(reports(result.stderr),
                         ["QJ7 Memory Error: memory.dll: free() called twice for memory 0x%s"
                          % m.group(1).decode()])
        self.assertEqual(result.returncode, 3)
        result = run([exe, "leak"], self.dir, LEAKS)
        self.assertEqual(result.returncode, 0, result.stderr)
        [folder] = process_folders(result.run_dir)
        line = source_line("planted_platform.cpp", "// site: platform leak")
        self.assertRegex(symbolize(os.path.join(folder, "leaks.txt")),
                         r"\nalloc .*\n    #0 0x[0-9a-f]+ in .*leakyFunction.* at "
                         r"\S*planted_platform\.cpp:%d " % line)

    def test_sites_wholly_in_the_runtime_or_system_are_left_out_unless_asked(self):
        # The same run with leakreport_runtime 1 lists every site; the default list holds
        # exactly those with a frame in a module that is neither the system's (under the
        # Windows folder), a C runtime nor Quorrick.dll.
        def sites(settings):
            result = run([os.path.join(ARGS.build_dir, "late_host.exe")], self.dir, settings)
            self.assertEqual(result.returncode, 0, result.stderr)
            [folder] = process_folders(result.run_dir)
            text = read_text(os.path.join(folder, "leaks.txt"))
            modules = [(int(b, 16), int(s, 16), name) for name, b, s in
                       re.findall(r"^module (.+) (0x[0-9a-f]+) (0x[0-9a-f]+)$", text, re.M)]
            listed = [line for line in text.splitlines() if line.startswith("alloc ")]
            return modules, listed

        # The system's modules: those Wine's prefix holds in its system folders.
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        folders = [os.path.join(prefix, "drive_c", "windows", f) for f in ("system32", "syswow64")]

        def own(address, modules):
            for base, size, name in modules:
                if base <= address < base + size:
                    short = name.replace("/", "\\").rsplit("\\", 1)[-1].lower()
                    system = any(os.path.exists(os.path.join(f, short)) for f in folders)
                    runtime = short.startswith(("ucrtbase", "msvcr", "libstdc++", "libc++.", "crtdll."))
                    return not (system or runtime or short == "quorrick.dll")
            return True

        modules, every = sites(LEAKS + " include_all 1 leakreport_runtime 1")
        _, default = sites(LEAKS + " include_all 1")
        expected = [line for line in every
                    if any(own(int(a, 16), modules) for a in re.findall(r"0x[0-9a-f]+", line.split()[-1]))]
        self.assertEqual(len(default), len(expected))
        self.assertGreater(len(every), len(default), "no site made wholly in the runtime or system")


class Launcher(Case):
    def test_a_late_loaded_dll_is_served_from_its_start_up_code_and_frees_across_modules(self):
        for label, settings in SETTINGS:
            with self.subTest(settings=label):
                result = run([os.path.join(ARGS.build_dir, "late_host.exe")], self.dir, settings)
                self.assertEqual((result.stdout.strip(), result.returncode),
                                 (b"late ok", 0), result.stderr)
                self.assertClean(result, label)

    def test_program_without_a_runtime_dll_gets_the_notice(self):
        result = run([os.path.join(ARGS.build_dir, "no_runtime.exe")], self.dir)
        self.assertEqual((result.stdout, result.returncode), (b"no runtime\n", 0))
        self.assertEqual(result.stderr.decode(),
                         "quorrick-run: no_runtime.exe imports no C runtime DLL (its runtime is "
                         "linked in): its heap is not guarded\r\n")

    def test_a_program_of_the_other_word_size_is_refused(self):
        other, own, bits = ("i386-windows", "64-bit", "32-bit") if is_64bit() else \
            ("x86_64-windows", "32-bit", "64-bit")
        candidates = [os.path.join(d, other, "findstr.exe") for d in
                      ("/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/i386-linux-gnu/wine", "/usr/lib/wine")]
        path = next((p for p in candidates if os.path.exists(p)), None)
        if path is None:
            self.skipTest("no %s program of Wine's here" % bits)
        result = run([windows_path(path)], self.dir)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is a %s program: run it with the %s quorrick-run.exe (this one is %s)"
                      % (bits, bits, own), result.stderr.decode())

    def test_exit_status_streams_and_working_folder_are_the_programs(self):
        result = run(["cmd.exe", "/c", "echo out& echo err 1>&2& exit 7"], self.dir)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"out\r\n", b"err \r\n", 7))
        self.assertEqual(os.listdir(self.dir), [])

    def test_children_are_followed_only_when_asked(self):
        planted = windows_path(os.path.join(ARGS.build_dir, "launcher_planted.exe"))
        command = ["cmd.exe", "/c", planted, "double-free"]
        plain = run(command, self.dir)
        self.assertEqual(reports(plain.stderr), [], plain.stderr)
        followed = run(command, self.dir, options=["--follow-children"])
        self.assertEqual(len(reports(followed.stderr)), 1, followed.stderr)
        self.assertRegex(reports(followed.stderr)[0], r"free\(\) called twice")
        self.assertTrue(any(os.path.basename(f).startswith("launcher_planted.")
                            for f in process_folders(followed.run_dir)))


class RealPrograms(Case):
    """The programs Wine ships as Windows executables: the same output and exit status as
    a plain run, and no report. Each one's time, plain and under the launcher, is printed."""

    def compare(self, name, command, setup=None):
        # By the program's full path, which Wine's loader gives a plain run as its first
        # argument too.
        command = ["C:\\windows\\system32\\%s.exe" % command[0]] + command[1:]
        work = os.path.join(self.dir, name)
        os.mkdir(work)
        if setup:
            setup(work)
        plain = run(command, work, launcher=False)
        for label, settings in SETTINGS:
            with self.subTest(program=name, settings=label):
                if setup:
                    shutil.rmtree(work)
                    os.mkdir(work)
                    setup(work)
                guarded = run(command, work, settings)
                self.assertClean(guarded, label)
                self.assertEqual((guarded.stdout, guarded.returncode),
                                 (plain.stdout, plain.returncode), guarded.stderr[-2000:])
                self.assertEqual(guarded.stderr, plain.stderr)
                print("%-8s %-8s plain %6.2f s  launcher %6.2f s  ratio %.2f" % (
                    name, label, plain.seconds, guarded.seconds, guarded.seconds / plain.seconds),
                    file=sys.stderr)
        return plain

    @staticmethod
    def make_tree(work, files=2000):
        for i in range(files):
            folder = os.path.join(work, "tree", "d%02d" % (i % 40))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.txt" % i), "w") as f:
                for j in range(20):
                    f.write("line %d of file %d %s\n" % (j, i, "needle" if (i * 7 + j) % 13 == 0 else "hay"))

    def test_find_in_a_large_file(self):
        def setup(work):
            with open(os.path.join(work, "big.txt"), "w") as f:
                for i in range(40000):
                    f.write("line %d %s\n" % (i, "needle" if i % 7 == 0 else "hay"))
        plain = self.compare("find", ["find", "needle", "big.txt"], setup)
        self.assertEqual(plain.stdout.count(b"needle"), 5715)

    def test_xcopy_of_a_tree_of_two_thousand_files(self):
        plain = self.compare("xcopy", ["xcopy", "/s", "/i", "tree", "copy"], self.make_tree)
        self.assertTrue(plain.stdout.endswith(b"2000 file(s) copied\r\n"), plain.stdout[-200:])

    def test_reg_query_of_a_large_key(self):
        # Some 27,000 C heap blocks come and go (Wine's reg allocates through ucrtbase).
        plain = self.compare("reg", ["reg", "query", "HKLM\\Software\\Classes\\CLSID", "/s"])
        self.assertGreater(plain.stdout.count(b"\n"), 5000)

    def test_findstr_and_fc(self):
        # Both are stubs in the Wine of Debian 12 (a fixme line, no output): they start,
        # take their arguments and end as a plain run does.
        def setup(work):
            for name in ("a.txt", "b.txt"):
                with open(os.path.join(work, name), "w") as f:
                    f.write("needle\n" if name == "a.txt" else "hay\n")
        self.compare("findstr", ["findstr", "/s", "/n", "needle", "*.txt"], setup)
        self.compare("fc", ["fc", "a.txt", "b.txt"], setup)

    def test_cabarc_packs_two_thousand_files_and_expand_unpacks_a_cabinet(self):
        def setup(work):
            self.make_tree(work)
        self.compare("cabarc", ["cabarc", "-r", "-p", "N", "files.cab", "tree"], setup)

        # Wine's expand takes a cabinet of one file, written to the file named.
        def with_cabinet(work):
            with open(os.path.join(work, "big.txt"), "w") as f:
                for i in range(40000):
                    f.write("line %d of the big file\n" % i)
            os.mkdir(os.path.join(work, "out"))
            subprocess.run([ARGS.wine, "cabarc", "N", "big.cab", "big.txt"],
                           cwd=work, env=environment(None), capture_output=True, check=True)
        plain = self.compare("expand", ["expand", "big.cab", "out\\big.txt"], with_cabinet)
        self.assertEqual(plain.returncode, 0, plain.stderr)

    def test_cmd_script(self):
        def setup(work):
            self.make_tree(work, 400)
            with open(os.path.join(work, "script.cmd"), "w") as f:
                f.write("@echo off\r\nsetlocal enabledelayedexpansion\r\nset n=0\r\n"
                        "for /r tree %%f in (*.txt) do set /a n+=1\r\necho files !n!\r\n"
                        "for /l %%i in (1,1,300) do set v%%i=value%%i\r\necho !v300!\r\n"
                        "dir /s /b tree | sort\r\n")
        self.compare("cmd", ["cmd", "/c", "script.cmd"], setup)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--tools-dir", required=True)
    parser.add_argument("--ucrt", default="OFF")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes BENCHMARKS.md and its plots from one run of vorn_benchmarks.

Usage: bench_report.py RESULTS.json STDERR.txt BENCHMARKS.md PLOT_DIR WORK_DIR [CALLS.json
       [READS.json]]

CALLS.json, when given and present, holds the system calls per container of a
load, as scripts/count_load_calls.py writes them; READS.json how often a
backup reads its file, as scripts/count_backup_reads.py writes them.

Every figure is set beside its floor or reference from the same run and the
two are divided: on a shared, noisy machine only ratios from one run say
anything. A benchmark that did not run (a filtered run) leaves its rows out.
"""
import datetime
import json
import os
import shutil
import subprocess
import sys

results_path, stderr_path, report_path, plot_dir, work_dir = sys.argv[1:6]
calls = None
if len(sys.argv) > 6 and os.path.exists(sys.argv[6]):
    with open(sys.argv[6]) as f:
        calls = json.load(f)

backup_reads = None
if len(sys.argv) > 7 and os.path.exists(sys.argv[7]):
    with open(sys.argv[7]) as f:
        backup_reads = json.load(f)

with open(results_path) as f:
    results = json.load(f)
with open(stderr_path) as f:
    # The program's own warnings; Google Benchmark's about its own library
    # build start with asterisks and are reported from the context instead.
    warnings = [line.strip() for line in f if line.startswith("WARNING")]

runs = {}
medians = {}  # name: the lowest median step of its repetitions, where it has one
pairs = {}  # name: (backup, floor) median steps of each repetition run side by side
repeated = {}  # name: every repetition of it, for the figures judged by a ratio of counters
used = set()  # the names a section below reports
repetitions = 1
for bench in results["benchmarks"]:
    if bench.get("run_type", "iteration") != "iteration" or bench.get("error_occurred"):
        continue
    repetitions = max(repetitions, bench.get("repetitions", 1))
    # Of several repetitions the fastest: the noise of a shared machine only
    # ever adds time.
    name = bench.get("run_name", bench["name"])
    if name not in runs or bench["real_time"] < runs[name]["real_time"]:
        runs[name] = bench
    if "median_s" in bench:
        medians[name] = min(medians.get(name, bench["median_s"]), bench["median_s"])
    if "backup_median_s" in bench and "floor_median_s" in bench:
        pairs.setdefault(name, []).append((bench["backup_median_s"], bench["floor_median_s"]))
    repeated.setdefault(name, []).append(bench)

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(name):
    """Wall time of one iteration of `name` in seconds, or None."""
    bench = runs.get(name)
    if bench is None:
        return None
    used.add(name)
    return bench["real_time"] * UNIT[bench["time_unit"]]


def counter(name, key):
    bench = runs.get(name)
    if bench is not None:
        used.add(name)
    return None if bench is None else bench.get(key)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt(value, digits=2):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def us(value):
    return None if value is None else value * 1e6


def ms(value):
    return None if value is None else value * 1e3


def size_text(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    return f"{size >> 10} KiB"


def table(header, rows):
    rows = [row for row in rows if any(cell != "–" for cell in row[1:])]
    if not rows:
        return "(not run)\n"
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


plots = []


def plot(name, title, xlabel, ylabel, series, logx=True, logy=True):
    """Draws `series` [(label, [(x, y)])] into PLOT_DIR/name.png with gnuplot;
    the first series is the measured one, the others its references, and
    without it there is nothing to plot."""
    series = [(label, [(x, y) for x, y in points if y is not None]) for label, points in series]
    if not series or not series[0][1] or shutil.which("gnuplot") is None:
        return
    series = [(label, points) for label, points in series if points]
    commands = [
        "set terminal pngcairo size 800,480 font ',10'",
        f"set output '{os.path.join(plot_dir, name)}.png'",
        f"set title '{title}'",
        f"set xlabel '{xlabel}'",
        f"set ylabel '{ylabel}'",
        "set key left top",
        "set grid",
    ]
    if logx:
        commands.append("set logscale x")
    if logy:
        commands.append("set logscale y")
    parts = []
    for index, (label, points) in enumerate(series):
        data = os.path.join(work_dir, f"{name}-{index}.dat")
        with open(data, "w") as f:
            for x, y in points:
                f.write(f"{x} {y}\n")
        parts.append(f"'{data}' using 1:2 with linespoints title '{label}'")
    commands.append("plot " + ", ".join(parts))
    script = os.path.join(work_dir, f"{name}.gp")
    with open(script, "w") as f:
        f.write("\n".join(commands) + "\n")
    subprocess.run(["gnuplot", script], check=True)
    plots.append(name)


os.makedirs(plot_dir, exist_ok=True)
out = []
context = results.get("context", {})
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True,
                        text=True).stdout.strip() or "?"
if subprocess.run(["git", "-C", root, "diff", "--quiet", "HEAD"]).returncode != 0:
    commit += " with local changes"
out.append("# Benchmarks\n")
out.append(
    "Written by `scripts/bench` from one run of `build/bin/vorn_benchmarks` (default preset, "
    "optimised). **The figures are noisy**: the machine and its disk are shared with other "
    "builds and test runs, so absolute times move from run to run, the durable ones most. "
    "Each figure therefore stands beside its floor or reference measured in the same run, and "
    "the ratio between them is what to read.\n")
out.append(f"- Run: {context.get('date', datetime.datetime.now().isoformat())}, commit `{commit}`, "
           f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
           f"load average {', '.join(fmt(x) for x in context.get('load_avg', []))}.")
if repetitions > 1:
    out.append(f"- Each figure is the best of {repetitions} repetitions.")
out.append("- A backup, a duplicate and their floors are each the median time of one step of "
           "the run (one backup, or one file through the floor), not the mean: on a shared disk "
           "a sync now and then stalls for many times its usual cost, which moves a mean far and "
           "a median hardly.")
if warnings:
    for warning in warnings:
        out.append(f"- **{warning}**")
else:
    out.append("- The benchmarks were built with optimisation and without assertions.")
if context.get("library_build_type") == "debug":
    out.append("- Google Benchmark reports its own library as a debug build (Debian's "
               "package); that concerns only its timing loop, not the code measured.")
out.append("")
goals_at = len(out)  # the goals go here once every figure is known

# Backups.
sizes = [4 << 10, 64 << 10, 1 << 20, 16 << 20]


def backup_time(kind, size):
    """The median step of a backup or floor run (its mean where it has none)."""
    name = f"BM_{kind}/{size}/real_time"
    if name in medians:
        used.add(name)
        return medians[name]
    return seconds(name)


def side_by_side(size):
    """(backup, floor, ratio) of the repetition with the median ratio of the
    backups and floor steps run in turn, or Nones. Of a ratio the median, not
    the best: the best of a ratio would pick the luckiest of its noise."""
    name = f"BM_BackupBesideFloor/{size}/real_time"
    if name not in pairs:
        return None, None, None
    used.add(name)
    runs_of = sorted(pairs[name], key=lambda pair: pair[0] / pair[1])
    backup, floor = runs_of[len(runs_of) // 2]
    return backup, floor, backup / floor


def minus(a, b):
    return None if a is None or b is None else a - b


out.append("## Backing up a file (event 403)\n")
out.append(
    "A new content each time, stored durably, against the durable floor: read the file, create "
    "a file, write it, `fdatasync`, rename it to a name of its own, `fsync` the folder (no hash, "
    "no header). Both run below the store's limit, so neither removes anything in the timed "
    "part: the store takes a batch of files and is cleared between batches, outside the "
    "timing. At the store's limit of 10 backups every backup also evicts the oldest container "
    "from the same folder before its rename; that figure stands beside the floor that removes "
    "its oldest of ten files the same way. The eviction's own cost shows twice: as the difference "
    "between the runs at and below the limit, and measured alone, as the removal of a durable "
    "file of that size made durable by a sync of its folder (more than within a backup, where "
    "the rename's sync serves both).\n")
rows = []
for size in sizes:
    backup = backup_time("Backup", size)
    floor = backup_time("DurableFloor", size)
    at_limit = backup_time("BackupAtLimit", size)
    floor_evicting = backup_time("DurableFloorEvicting", size)
    rows.append([size_text(size), fmt(us(backup)), fmt(us(floor)), fmt(ratio(backup, floor)),
                 fmt(us(at_limit)), fmt(us(floor_evicting)), fmt(ratio(at_limit, floor_evicting)),
                 fmt(us(minus(at_limit, backup))), fmt(us(minus(floor_evicting, floor))),
                 fmt(us(backup_time("Eviction", size)))])
out.append(table(["size", "backup µs", "floor µs", "backup / floor", "at limit µs",
                  "evicting floor µs", "at limit / evicting floor",
                  "eviction µs (store: at limit − below)", "eviction µs (floor: the same)",
                  "eviction alone µs (unlink + folder sync)"], rows))

out.append(
    "The same two side by side: a backup and a floor step in turn within one run (which goes "
    "first alternates), each figure the median of its steps, and of the repetitions the one "
    "with the median ratio. Run separately, the two may meet different spells of the shared "
    "disk minutes apart; side by side they meet the same, so this is the ratio the goal is "
    "judged by.\n")
rows = []
for size in [4 << 10, 64 << 10, 1 << 20]:
    backup, floor, r = side_by_side(size)
    rows.append([size_text(size), fmt(us(backup)), fmt(us(floor)), fmt(r)])
out.append(table(["size", "backup µs", "floor µs", "backup / floor"], rows))

out.append(
    "The same in memory (`/dev/shm`, where a sync costs nothing), against SHA-256 alone over "
    "the same bytes and against the floor run in memory (the kernel's part: two copies of every "
    "byte, fresh pages, the create and the rename). Hashing and the kernel's copies one after "
    "the other cannot beat SHA-256 / (SHA-256 + floor) of SHA-256's throughput; only overlapping "
    "them could reach SHA-256 / max(SHA-256, floor).\n")
rows = []
for size in sizes:
    unsynced = backup_time("BackupUnsynced", size)
    at_limit = backup_time("BackupUnsyncedAtLimit", size)
    sha = backup_time("Sha256", size)
    floor = backup_time("UnsyncedFloor", size)
    serial = None if sha is None or floor is None else sha / (sha + floor)
    overlapped = None if sha is None or floor is None else sha / max(sha, floor)
    rows.append([size_text(size), fmt(us(unsynced)),
                 fmt(None if unsynced is None else size / unsynced / 1e6),
                 fmt(None if sha is None else size / sha / 1e6), fmt(ratio(sha, unsynced)),
                 fmt(us(floor)), fmt(serial), fmt(overlapped), fmt(us(at_limit)),
                 fmt(us(minus(at_limit, unsynced)))])
out.append(table(["size", "unsynced µs", "unsynced MB/s", "SHA-256 MB/s",
                  "unsynced / SHA-256 (throughput)", "floor in memory µs",
                  "bound, one after the other", "bound, overlapped", "at limit µs",
                  "eviction µs"], rows))

out.append("A content already held, against a new backup of the same size below the limit and "
           "against SHA-256 alone over its bytes.\n")
rows = []
for size in sizes:
    duplicate = backup_time("BackupDuplicate", size)
    backup = backup_time("Backup", size)
    sha = backup_time("Sha256", size)
    rows.append([size_text(size), fmt(us(duplicate)), fmt(us(backup)), fmt(ratio(duplicate, backup)),
                 fmt(us(sha)), fmt(ratio(duplicate, sha))])
out.append(table(["size", "duplicate µs", "new backup µs", "duplicate / backup", "SHA-256 µs",
                  "duplicate / SHA-256"], rows))
plot("backup", "Durable backup against the durable floor", "file size (bytes)",
     "time per file (µs)",
     [(label, [(s, us(backup_time(name, s))) for s in sizes])
      for label, name in [("backup", "Backup"), ("durable floor", "DurableFloor"),
                          ("backup at the limit", "BackupAtLimit"),
                          ("evicting floor", "DurableFloorEvicting"),
                          ("duplicate", "BackupDuplicate"), ("unsynced backup", "BackupUnsynced"),
                          ("floor in memory", "UnsyncedFloor"), ("SHA-256 alone", "Sha256")]])

threads1 = counter("BM_BackupThreads/1/manual_time", "items_per_second")
threads8 = counter("BM_BackupThreads/8/manual_time", "items_per_second")
out.append("### Eight host threads\n")
out.append(
    "Backups of 64 KiB files through the loaded module, from one host thread and from eight at "
    "once, timed from the start of the first thread to the end of the last. The module "
    "serialises events with one mutex held for each whole event (by design: the store, the "
    "index and the filter are used only under it), so eight threads together do what one does, "
    "less what handing the mutex from thread to thread costs.\n")
out.append(table(["threads", "backups per second", "against one thread"],
                 [["1", fmt(threads1), "1.00" if threads1 else "–"],
                  ["8", fmt(threads8), fmt(ratio(threads8, threads1))]]))

if backup_reads is not None:
    new, held = backup_reads["new"], backup_reads["held"]
    out.append("### Reads of the file\n")
    out.append(
        f"How often one `vorn-host backup` of a file of {size_text(backup_reads['size'])} reads "
        "it, counted with `strace -f` (opens of the file, and the bytes read from it as passes "
        f"over it): a new content **{fmt(new['passes'])}** passes in {new['opens']} opens, a "
        f"content the store holds already **{fmt(held['passes'])}** in {held['opens']}. Of "
        "these the module makes one pass (its first 4 KiB read ahead, then a second pass only "
        "when those bytes match a held content), and vorn-host one, to learn the digest it "
        "reports. Before vorn-host told the outcome from what it sees itself it made two, one "
        "before the event and one after: 3.00 passes in 3 opens for either.\n")

# Load.
out.append("## Start-up load\n")
out.append(
    "Loading a store of N containers (reading and verifying every one), on as many threads as "
    "the load takes (one per processor, at most 8) and on one thread, against one SHA-256 pass "
    "over the same content bytes on one thread. The fixed cost of a container is what the load "
    "on one thread takes per container beyond the SHA-256 of its content.\n")
rows = []
points = {"all": [], "one": []}
load_figures = {}
for count, size in [(100, 4 << 10), (1000, 4 << 10), (10000, 4 << 10), (100000, 4 << 10),
                    (1000, 1 << 20)]:
    load = seconds(f"BM_Load/{count}/{size}/0/iterations:3/real_time")
    one = seconds(f"BM_Load/{count}/{size}/1/iterations:3/real_time")
    sha = seconds(f"BM_Sha256/{size}/real_time")
    sha_all = None if sha is None else sha * count
    per = None if load is None else load / count
    per_one = None if one is None else one / count
    fixed = None if per_one is None or sha is None else per_one - sha
    load_figures[(count, size)] = (per, per_one, ratio(load, sha_all), fixed)
    rows.append([f"{count:,} × {size_text(size)}", fmt(ms(load)), fmt(us(per)), fmt(ms(one)),
                 fmt(us(per_one)), fmt(ms(sha_all)), fmt(ratio(load, sha_all)),
                 fmt(ratio(one, sha_all)), fmt(us(fixed)), fmt(ratio(one, load))])
    if size == 4 << 10:
        points["all"].append((count, us(per)))
        points["one"].append((count, us(per_one)))
out.append(table(["containers", "all threads ms", "per container µs", "one thread ms",
                  "per container µs", "SHA-256 ms", "all threads / SHA-256",
                  "one thread / SHA-256", "fixed cost µs", "speed-up"], rows))
if calls is not None:
    per_call = ", ".join(f"{name} {fmt(count, 2)}" for name, count in
                         sorted(calls["per_container"].items(), key=lambda item: -item[1]))
    out.append(
        f"System calls per container of {size_text(calls['size'])}, counted with `strace -f -c` "
        f"over `vorn-host list` on {calls['containers'][1]:,} containers less those on "
        f"{calls['containers'][0]:,}: **{fmt(calls['total'])}** ({per_call}). One of them is "
        "the look at the file's time when the directory is listed; then come its open, one look "
        "at its size, one read and its close.\n")
plot("load", "Start-up load, containers of 4 KiB", "containers", "time per container (µs)",
     [("load, all threads", points["all"]), ("load, one thread", points["one"]),
      ("SHA-256 of the content", [(c, us(seconds("BM_Sha256/4096/real_time")))
                                  for c, _ in points["all"]])],
     logy=False)

# Decision.
counts = [1, 10, 100, 1000, 10000]
out.append("## The backup decision\n")
out.append(
    "One decision for an admitted and for a refused path, with N path prefixes and 100 "
    "extensions in the include lists, against two references that decide the same from the same "
    "canonical forms: a loop over every pattern, and a binary search in sorted lists. Each of "
    "the three first brings the path and extension into canonical form: the decision on the "
    f"stack, which alone costs {fmt(us(seconds('BM_DecisionForms')), 3)} µs, the references "
    f"as strings, {fmt(us(seconds('BM_CanonicalForm')), 3)} µs.\n")
rows = []
for n in counts:
    admitted = seconds(f"BM_DecisionAdmitted/{n}")
    refused = seconds(f"BM_DecisionRefused/{n}")
    naive = (seconds(f"BM_DecisionNaive/{n}/0"), seconds(f"BM_DecisionNaive/{n}/1"))
    sorted_ = (seconds(f"BM_DecisionSortedPrefix/{n}/0"), seconds(f"BM_DecisionSortedPrefix/{n}/1"))
    rows.append([f"{n:,}", fmt(us(admitted), 3), fmt(us(refused), 3), fmt(us(naive[0]), 3),
                 fmt(us(naive[1]), 3), fmt(us(sorted_[0]), 3), fmt(us(sorted_[1]), 3),
                 fmt(ratio(admitted, sorted_[0])), fmt(ratio(refused, sorted_[1]))])
out.append(table(["patterns", "admitted µs", "refused µs", "naive adm. µs", "naive ref. µs",
                  "sorted adm. µs", "sorted ref. µs", "admitted / sorted", "refused / sorted"],
                 rows))
plot("decision", "Backup decision (refused path)", "path patterns", "time per decision (µs)",
     [("decision", [(n, us(seconds(f"BM_DecisionRefused/{n}"))) for n in counts]),
      ("naive loop", [(n, us(seconds(f"BM_DecisionNaive/{n}/1"))) for n in counts]),
      ("sorted-prefix search", [(n, us(seconds(f"BM_DecisionSortedPrefix/{n}/1"))) for n in counts]),
      ("canonical forms alone", [(n, us(seconds("BM_DecisionForms"))) for n in counts])])

# Automaton search and build.
out.append("## The automaton\n")
out.append(
    "Search of one path (about 45 bytes; a quarter of them lie below a pattern) with N path "
    "patterns, against a plain full scan of the same buffer (every byte through the textbook "
    "step, outputs counted inline: what the layout itself costs), a sorted-prefix search "
    "(binary search at every position) and a loop over the patterns.\n")
rows = []
for n in counts:
    search = seconds(f"BM_AutomatonSearch/{n}")
    scan = seconds(f"BM_FullScanReference/{n}")
    sorted_ = seconds(f"BM_SortedPrefixSearch/{n}")
    naive = seconds(f"BM_NaiveSearch/{n}")
    rows.append([f"{n:,}", fmt(search * 1e9 if search else None), fmt(scan * 1e9 if scan else None),
                 fmt(ratio(search, scan)), fmt(sorted_ * 1e9 if sorted_ else None),
                 fmt(ratio(search, sorted_)), fmt(naive * 1e9 if naive else None),
                 fmt(ratio(search, naive), 4)])
out.append(table(["patterns", "search ns", "full scan ns", "search / full scan",
                  "sorted-prefix ns", "search / sorted", "naive ns", "search / naive"], rows))
plot("search", "Automaton search of one path", "patterns", "time per path (ns)",
     [(label, [(n, None if seconds(f"{name}/{n}") is None else seconds(f"{name}/{n}") * 1e9)
               for n in counts])
      for label, name in [("automaton search", "BM_AutomatonSearch"),
                          ("full scan, same buffer", "BM_FullScanReference"),
                          ("sorted-prefix search", "BM_SortedPrefixSearch"),
                          ("naive loop", "BM_NaiveSearch")]])

out.append("Build: time, the buffer it keeps, and the most memory the build had out at once "
           "(through the module allocator), as a multiple of that buffer.\n")
rows = []
build_points = []
for n in counts + [100000]:
    name = f"BM_AutomatonBuild/{n}"
    rows.append([f"{n:,} paths", fmt(ms(seconds(name)), 3), fmt(counter(name, "buffer_bytes")),
                 fmt(counter(name, "peak_bytes")), fmt(counter(name, "peak_per_buffer"))])
    build_points.append((n, ms(seconds(name))))
for arg, label in [(0, "1 MiB pattern, random bytes"), (1, "1 MiB pattern, repeated component")]:
    name = f"BM_AutomatonBuildLongPattern/{arg}"
    rows.append([label, fmt(ms(seconds(name)), 3), fmt(counter(name, "buffer_bytes")),
                 fmt(counter(name, "peak_bytes")), fmt(counter(name, "peak_per_buffer"))])
out.append(table(["patterns", "build ms", "buffer bytes", "peak bytes", "peak / buffer"], rows))
plot("build", "Automaton build", "path patterns", "build time (ms)", [("build", build_points)])

# List report.
out.append("## The list report (event 400)\n")
out.append(
    "The whole event for a store of N backups: the JSON document, its compact text, the tree "
    "container handed to a host that lets it go, and, with the host's log sink set, the indented "
    "debug copy.\n")
rows = []
for n in [100, 1000, 10000]:
    plain = seconds(f"BM_ListReport/{n}/0")
    logged = seconds(f"BM_ListReport/{n}/1")
    rows.append([f"{n:,}", fmt(ms(plain), 3), fmt(None if plain is None else plain / n * 1e6),
                 fmt(ms(logged), 3), fmt(None if logged is None else logged / n * 1e6)])
out.append(table(["backups", "no log sink ms", "per entry µs", "with debug copy ms",
                  "per entry µs"], rows))

# Detector.
def cpu_seconds(name):
    """CPU time of one iteration of `name` in seconds, or None."""
    cpu = counter(name, "cpu_time")
    return None if cpu is None else cpu * UNIT[runs[name]["time_unit"]]


detector_sizes = [4 << 10, 64 << 10, 1 << 20]
out.append("## The detector\n")
out.append(
    "What the detector adds to the watch's work on one file: the profile of its first 64 KiB "
    "(every byte of the first 4 KiB, every fourth after) and the scoring of the change, for "
    "random bytes (what encryption writes) and for UTF-8 text (which the profile also "
    "validates), against what the watch does for that file anyway: SHA-256 of its bytes, and "
    "a backup of it through the module (store_bench's, where it has the size), in memory and "
    "durable; of the durable backup its CPU time, the watch's own work without the disk's "
    "waits.\n")
rows = []
detector_ratios = []
for size in detector_sizes:
    random_ = seconds(f"BM_DetectorPerFile/{size}/0")
    text = seconds(f"BM_DetectorPerFile/{size}/1")
    worst = None if random_ is None or text is None else max(random_, text)
    sha = backup_time("Sha256", size)
    unsynced = backup_time("BackupUnsynced", size)
    durable_cpu = cpu_seconds(f"BM_Backup/{size}/real_time")
    detector_ratios.append((size, ratio(worst, durable_cpu), ratio(worst, unsynced)))
    rows.append([size_text(size), fmt(us(random_)), fmt(us(text)), fmt(us(sha)),
                 fmt(ratio(worst, sha), 3), fmt(us(unsynced)), fmt(ratio(worst, unsynced), 3),
                 fmt(us(durable_cpu)), fmt(ratio(worst, durable_cpu), 3)])
out.append(table(["size", "detector, random µs", "detector, text µs", "SHA-256 µs",
                  "detector / SHA-256", "backup in memory µs", "detector / backup in memory",
                  "durable backup CPU µs", "detector / durable backup CPU"], rows))
observe = seconds("BM_DetectorObserve")
out.append(f"Of the detector's part, the scoring alone (one rewrite into a group that keeps an "
           f"hour of records) takes {fmt(us(observe), 3)} µs; the rest is the profile.\n")

# The catalogue and a folder of many files.


def repetitions_with(prefix, measured, reference):
    """Every repetition of the benchmark whose name starts with `prefix` that
    has the counters `measured` and `reference`, the latter above 0; empty
    when it did not run."""
    for name, benches in repeated.items():
        benches = [b for b in benches if measured in b and b.get(reference, 0) > 0]
        if name.startswith(prefix) and benches:
            used.add(name)
            return benches
    return []


def side_by_side_counters(prefix, measured, reference):
    """(repetition, ratio measured / reference) of the benchmark whose name
    starts with `prefix`, of its repetitions the one with the median ratio of
    the two counters, which it measured in turn within one run; or Nones."""
    benches = sorted(repetitions_with(prefix, measured, reference),
                     key=lambda b: b[measured] / b[reference])
    if not benches:
        return None, None
    chosen = benches[len(benches) // 2]
    return chosen, chosen[measured] / chosen[reference]


def summed_counters(prefix, first, second):
    """The mean of the counters `first` and `second` over the repetitions of
    the benchmark whose name starts with `prefix` (each measured the two in
    turn, in either order), with the ratio of their sums; or Nones."""
    benches = repetitions_with(prefix, first, second)
    if not benches:
        return None, None
    a = sum(b[first] for b in benches)
    b_ = sum(b[second] for b in benches)
    return {first: a / len(benches), second: b_ / len(benches),
            "files": benches[0].get("files"), "runs": len(benches)}, a / b_


def counter_of(bench, key):
    return None if bench is None else bench.get(key)


row_run, row_ratio = side_by_side_counters("BM_BackupBesideCatalogueRow/", "recorded_median_s",
                                           "backup_median_s")
tree_run, tree_ratio = summed_counters("BM_BaselineBesideBackup/", "backup_s", "baseline_s")
restore_run, restore_ratio = summed_counters("BM_RestoreTreeAt/", "at_s", "newest_s")
history_run = next((runs[name] for name in runs if name.startswith("BM_CatalogueHistory/")), None)
if history_run is not None:
    used.add(history_run.get("run_name", history_run["name"]))
history_seconds = (None if history_run is None else
                   history_run["real_time"] * UNIT[history_run["time_unit"]])
tree_files = counter_of(tree_run, "files")
restore_files = counter_of(restore_run, "files")
history_rows = counter_of(history_run, "rows")

out.append("## The catalogue and a folder of many files\n")
out.append(
    "A durable backup of a new file of 4 KiB through the module (as above), with the row the "
    "host adds for it to the catalogue (the row made as the backup command makes it, then "
    "`Catalogue::Add` of that one row, in the SQLite database beside the containers) and "
    "without, in turn within one run, each the median of its steps; of the repetitions the one "
    "with the median ratio. The row's own part is timed inside the recorded steps as well: its "
    "median, and its mean, which takes in the checkpoints of the write-ahead log.\n")
out.append(table(["size", "backup µs", "with its row µs", "with row / backup", "row µs (median)",
                  "row µs (mean)", "row / backup"],
                 [["4 KiB", fmt(us(counter_of(row_run, "backup_median_s"))),
                   fmt(us(counter_of(row_run, "recorded_median_s"))), fmt(row_ratio),
                   fmt(us(counter_of(row_run, "row_median_s"))),
                   fmt(us(counter_of(row_run, "row_mean_s"))),
                   fmt(ratio(counter_of(row_run, "row_median_s"),
                             counter_of(row_run, "backup_median_s")))]]))
out.append(
    "What the row costs: SQLite parses nothing any more (the catalogue keeps its statements "
    "prepared; parsing `BEGIN`, the insert and `COMMIT` anew took a third of the row), and "
    "the commit writes four pages to the log, the row and one entry in each of its three "
    "indexes (a path's history, a content's rows, the first time), in eight writes and six "
    "locks of the log's index: system calls of a few µs each, which a durable backup of "
    "4 KiB, itself mostly waiting for its two syncs, does not hide. The log is not synced at "
    "a commit (`synchronous=NORMAL`): a row lost to a power loss is made again from its "
    "container.\n")
out.append(
    "A folder of files of 16 KiB (1,000 to a subfolder) as people meet it, through the built "
    "`vorn-host`, each command timed whole from its start to its end, on the disk of the "
    "build (`build/bench-data`): the baseline of a first watch of the folder, until the watch "
    "says `baseline complete`, against `vorn-host backup` of the same files named in one "
    "command (the most one command can do; `xargs` would split them into several, each "
    "loading the store again), each into a store of its own made empty, one after the other "
    f"in one run; {counter_of(tree_run, 'runs') or 'no'} runs, one of either order, and the "
    "figures their mean (not the best: each run takes minutes). Speed is files per second, so "
    "the ratio is the backup's time over the baseline's.\n")
backup_s, baseline_s = counter_of(tree_run, "backup_s"), counter_of(tree_run, "baseline_s")
out.append(table(["files", "backup s", "backup files/s", "baseline s", "baseline files/s",
                  "baseline speed / backup speed"],
                 [[fmt(tree_files, 0) if tree_files else "–", fmt(backup_s),
                   fmt(None if not backup_s else tree_files / backup_s), fmt(baseline_s),
                   fmt(None if not baseline_s else tree_files / baseline_s), fmt(tree_ratio)]]))
out.append(
    "The same files backed up twice into one store, every file given a new content between "
    "the two, then `restore-all --tree` into an empty folder of the newest versions and with "
    "`--at` a time between the two (the first version of every file), one after the other in "
    f"one run; {counter_of(restore_run, 'runs') or 'no'} runs, one of either order, and the "
    "figures their mean. Each restore is checked to write every file, the first with its "
    "version's content; each command loads the store of both versions first. Before the "
    "module went from a digest straight to its backup, it read its index from the oldest for "
    "every file restored: with these 200,000 backups held, 112 files a second.\n")
newest_s, at_s = counter_of(restore_run, "newest_s"), counter_of(restore_run, "at_s")
out.append(table(["files", "newest s", "at a time s", "at / newest"],
                 [[fmt(restore_files, 0) if restore_files else "–", fmt(newest_s), fmt(at_s),
                   fmt(restore_ratio)]]))
out.append(
    "`Catalogue::History` of one path, a different one each call, in a catalogue of N rows: "
    "N / 100 paths of 100 versions each, every row as a backup writes it. The catalogue is "
    "made once (one transaction, one prepared statement, its indexes made after the rows) and "
    "kept in `build/bench-data` for the next run. A path's 100 rows lie 100,000 rows apart, "
    "each on a page of its own, so a call reads about a hundred pages of a file of 3.5 GB: "
    "from memory when the file is cached, from the disk when the other benchmarks have pushed "
    "it out.\n")
out.append(table(["rows", "versions per path", "history µs"],
                 [[fmt(history_rows, 0) if history_rows else "–",
                   fmt(counter_of(history_run, "versions"), 0)
                   if counter_of(history_run, "versions") else "–",
                   fmt(us(history_seconds))]]))

# Goals: each figure of this run against its goal, with what it compares.
goals = []


def goal(text, compares, value, met):
    if value == "–":
        return  # not run
    goals.append([text, compares, value, "–" if met is None else ("met" if met else "**not met**")])


for size in [4 << 10, 64 << 10, 1 << 20]:
    r = side_by_side(size)[2]
    compares = "backup / floor, both below the store's limit, side by side"
    if r is None:
        r = ratio(backup_time("Backup", size), backup_time("DurableFloor", size))
        compares = "backup / floor, both below the store's limit, run separately"
    goal(f"durable backup of {size_text(size)} ≤ 1.15 × the durable floor", compares, fmt(r),
         None if r is None else r <= 1.15)
for size in [4 << 10, 64 << 10, 1 << 20]:
    r = ratio(backup_time("BackupAtLimit", size), backup_time("DurableFloorEvicting", size))
    goal(f"(for information) the same at the limit, {size_text(size)}",
         "backup that evicts / floor that removes its oldest", fmt(r), None)
for size in sizes:
    sha = backup_time("Sha256", size)
    floor = backup_time("UnsyncedFloor", size)
    r = ratio(sha, backup_time("BackupUnsynced", size))
    bound = None if sha is None or floor is None else sha / max(sha, floor)
    goal(f"unsynced backup of {size_text(size)} ≥ 0.85 × SHA-256 throughput",
         f"SHA-256 time / unsynced backup time, below the limit (the floor in memory allows at "
         f"most {fmt(bound)} even overlapped)", fmt(r), None if r is None else r >= 0.85)
for size in sizes:
    r = ratio(backup_time("BackupDuplicate", size), backup_time("Backup", size))
    goal(f"duplicate of {size_text(size)} ≤ 0.3 × a new backup",
         "duplicate / new backup of the same size below the limit", fmt(r),
         None if r is None else r <= 0.3)
if calls is not None:
    goal("load: ≤ 7 system calls per container",
         f"system calls per container of a load (strace), {calls['containers'][1]:,} less "
         f"{calls['containers'][0]:,} containers", fmt(calls["total"]), calls["total"] <= 7)
fixed = load_figures.get((10000, 4 << 10), (None,) * 4)[3]
goal("load: fixed cost ≤ 30 µs per container (10,000 × 4 KiB, one thread)",
     "load time per container on one thread less SHA-256 of its content", fmt(us(fixed)),
     None if fixed is None else fixed <= 30e-6)
big = load_figures.get((1000, 1 << 20), (None,) * 4)[2]
goal("load of 1,000 × 1 MiB faster than one SHA-256 pass",
     "load on all threads / one-thread SHA-256 over the same content", fmt(big),
     None if big is None else big < 1)
small, large = (load_figures.get((c, 4 << 10), (None,) * 4)[0] for c in (1000, 100000))
growth = ratio(large, small)
goal("load grows linearly: per container at 100,000 ≤ 1.25 × at 1,000",
     "time per container at 100,000 / at 1,000 (4 KiB, all threads)", fmt(growth),
     None if growth is None else growth <= 1.25)
small, large = (load_figures.get((c, 4 << 10), (None,) * 4)[1] for c in (1000, 100000))
growth = ratio(large, small)
goal("load grows linearly on one thread: per container at 100,000 ≤ 1.25 × at 1,000",
     "time per container at 100,000 / at 1,000 (4 KiB, one thread)", fmt(growth),
     None if growth is None else growth <= 1.25)
peaks = [counter(f"BM_AutomatonBuild/{n}", "peak_per_buffer") for n in counts + [100000]]
peaks += [counter(f"BM_AutomatonBuildLongPattern/{a}", "peak_per_buffer") for a in (0, 1)]
peaks = [p for p in peaks if p is not None]
goal("automaton build: peak ≤ 4 × the final buffer, every set",
     "most memory out during the build / final buffer, worst set",
     fmt(max(peaks) if peaks else None), None if not peaks else max(peaks) <= 4)
build10k = seconds("BM_AutomatonBuild/10000")
goal("automaton build of 10,000 path items ≤ 200 ms", "build time, ms", fmt(ms(build10k), 1),
     None if build10k is None else build10k <= 0.2)
search = [ratio(seconds(f"BM_AutomatonSearch/{n}"), seconds(f"BM_FullScanReference/{n}"))
          for n in counts]
search = [r for r in search if r is not None]
goal("automaton search ≤ 1.15 × the full-scan reference, 1 to 10,000 patterns",
     "search / full scan of the same buffer, worst pattern count",
     fmt(max(search) if search else None), None if not search else max(search) <= 1.15)
decisions = [seconds(f"BM_Decision{kind}/{n}") for kind in ("Admitted", "Refused") for n in counts]
decisions = [d for d in decisions if d is not None]
canonical = seconds("BM_DecisionForms")
goal("decision within the 0.55–0.8 µs measured before (slowest, µs)",
     "slowest decision, admitted or refused, 1 to 10,000 patterns",
     fmt(us(max(decisions)) if decisions else None, 3),
     None if not decisions else max(decisions) <= 0.8e-6)
goal("canonical forms' share of the slowest decision", "canonical forms / slowest decision",
     fmt(ratio(canonical, max(decisions)) if decisions else None), None)
goal("a catalogue row adds ≤ 5 % to a durable backup of 4 KiB",
     "backup with its catalogue row / backup alone, side by side", fmt(row_ratio),
     None if row_ratio is None else row_ratio <= 1.05)


def at_count(count, wanted):
    return "" if count is None or count == wanted else f" (run at {count:,.0f})"


goal("baseline of 100,000 × 16 KiB ≥ 0.8 × the speed of `vorn-host backup`" +
     at_count(tree_files, 100000),
     "backup time / baseline time of the same files, whole commands, side by side",
     fmt(tree_ratio), None if tree_ratio is None else tree_ratio >= 0.8)
goal("`restore-all --tree --at` of 100,000 files ≤ 1.2 × without `--at`" +
     at_count(restore_files, 100000),
     "restore at a time / restore of the newest, whole commands, side by side",
     fmt(restore_ratio), None if restore_ratio is None else restore_ratio <= 1.2)
goal("`history` of one path in 10,000,000 rows < 10 ms" + at_count(history_rows, 10000000),
     "Catalogue::History of one path, ms", fmt(ms(history_seconds), 3),
     None if history_seconds is None else history_seconds < 0.01)
report = seconds("BM_ListReport/10000/0")
goal("list report ≤ 5 µs per entry (10,000 backups, no log sink)",
     "event 400 time / entries", fmt(None if report is None else report / 10000 * 1e6),
     None if report is None else report / 10000 <= 5e-6)
for size, durable_share, memory_share in detector_ratios:
    goal(f"detector ≤ 5 % of the watch's CPU on a file of {size_text(size)}",
         "detector (the slower content) / CPU time of a durable backup of the file "
         f"(in memory, where a backup is all CPU: {fmt(memory_share, 3)})", fmt(durable_share, 3),
         None if durable_share is None else durable_share <= 0.05)
goals_text = ["## Goals\n",
              "Each goal of the performance work against this run's figure, and what the figure "
              "compares. Ratios from one run on a shared machine; a goal missed by a little may be "
              "met in a quieter run.\n",
              table(["goal", "compares", "this run", ""], goals),
              "What bounds the unsynced backup: besides hashing, it reads the file and writes the "
              "container through the kernel (two copies of every byte, and fresh pages for the "
              "container); the floor in memory is that work alone, and at the small sizes it "
              "takes longer than SHA-256 itself. The durable figures move with the shared disk "
              "more than any other.\n"]
out[goals_at:goals_at] = goals_text

others = [name for name in runs if name not in used]
if others:
    out.append("## Other benchmarks\n")
    out.append("Run as well, without a reference of their own here (see their sources in "
               "`bench/`).\n")
    out.append(table(["benchmark", "time", "unit", "label"],
                     [[f"`{name}`", fmt(runs[name]["real_time"]), runs[name]["time_unit"],
                       runs[name].get("label", "") or "–"] for name in others]))

if plots:
    out.append("## Plots\n")
    relative = os.path.relpath(plot_dir, os.path.dirname(os.path.abspath(report_path)))
    for name in plots:
        out.append(f"![{name}]({relative}/{name}.png)\n")

with open(report_path, "w") as f:
    f.write("\n".join(out))

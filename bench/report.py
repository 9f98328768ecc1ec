"""Turns the measurements bench/run collected into BENCHMARKS.md and a bar
chart of lineecho's time as a fraction of each contender's. Every ratio is
lineecho's figure divided by the other's: below 1, lineecho is faster.

    report.py RESULTS BENCHMARKS.md ratios.svg ROUNDS RUNS STARTUP_RUNS
              FULL_ROUNDS FULL_RUNS FULL_STARTUP_RUNS LINEECHO STATIC FLOOR TEXTBOOK

    report.py --self-test    the load judge's own test, on made-up snapshots

It judges whether the run may be published: a full run (as many rounds and
runs as FULL_*), on pinned cores that nothing else used while it measured
(QUIET, below). It ends with status 0 if so, and with 3 if not, when the
report is marked as a trial's.
"""

import json
import re
import statistics
import subprocess
import sys
from pathlib import Path

# The data sets bench/run makes, by the name it gives them.
SETS = {
    "ten": "ten lines",
    "short": "1,000,000 lines of 40 bytes",
    "short100k": "100,000 lines of 40 bytes",
    "mib": "256 lines of 1 MiB",
    "oneline": "one 256 MiB line, no line break",
    "empty": "1,000,000 empty lines",
    "empty100k": "100,000 empty lines",
    "nothing": "an empty file",
    "long32m": "one 32 MiB line, no line break",
}
# The sets that are timed, with their labels on the chart.
TIMED = {
    "short": "1M × 40 B",
    "short100k": "100k × 40 B",
    "mib": "256 × 1 MiB",
    "oneline": "1 × 256 MiB",
    "empty": "1M empty",
}
SINKS = {"file": "a regular file", "pipe": "a pipe"}
# lineecho and the contenders, in the order of the tables and the chart;
# lineecho-static is the static binary that the downloads carry, and floor
# the same write per line from the file mapped into memory (bench/floor.cpp).
CONTENDERS = ["lineecho", "lineecho-static", "floor", "textbook", "grep", "mawk", "sed", "cat"]
OTHERS = CONTENDERS[1:]
MIB = 1024 * 1024
# What makes a run publishable, besides being a full one: each bound holds
# over every timed set's window (a set and a sink, or the start-up runs),
# from /proc/stat. The pinned cores' other work is their busy time less
# this run's own CPU time; the rest of the machine shares its caches, its
# memory and its file system with them.
QUIET = {
    "pinned cores": 2,  # at least, and fewer than all
    "other work": 0.05,  # of the pinned cores' time, at most
    "stolen": 0.01,  # the same
    "other cores busy": 0.10,  # of the other cores' time, at most
}
NOT_PUBLISHABLE = 3


class Results:
    """The raw measurements of one bench/run, in its results directory."""

    def __init__(self, directory, programs):
        self.directory = directory
        self.programs = programs  # lineecho's and the built contenders' paths, by name
        self.sizes = {"nothing": (0, 0)}
        for row in (directory / "sizes").read_text().splitlines():
            name, lines, size = row.split()
            self.sizes[name] = (int(lines), int(size))

    def rounds(self, set_name, sink):
        return [json.loads(path.read_text())["results"]
                for path in sorted(self.directory.glob(f"time-{set_name}-{sink}-round*.json"))]

    def timing(self, set_name, sink):
        """Each contender's runs over all rounds: median wall time, mean CPU."""
        merged = {}
        for results in self.rounds(set_name, sink):
            for r in results:
                entry = merged.setdefault(r["command"], {"times": [], "user": [], "system": []})
                entry["times"] += r["times"]
                entry["user"] += [r["user"]] * len(r["times"])
                entry["system"] += [r["system"]] * len(r["times"])
        return {
            name: {"median": statistics.median(e["times"]),
                   "cpu": statistics.mean(e["user"]) + statistics.mean(e["system"])}
            for name, e in merged.items()
        }

    def ratio_by_round(self, set_name, sink, other):
        """lineecho's median ÷ `other`'s, in each round on its own."""
        ratios = []
        for results in self.rounds(set_name, sink):
            medians = {r["command"]: r["median"] for r in results}
            ratios.append(medians["lineecho"] / medians[other])
        return ratios

    def instructions(self, set_name, name):
        text = (self.directory / f"callgrind-{set_name}-{name}").read_text()
        return int(re.search(r"Collected : (\d+)", text).group(1))

    def own_instructions(self, set_name, name):
        """The instructions callgrind counted in the program's own code, the
        C library and the loader aside: the self cost of its own object."""
        return own_instructions((self.directory / f"callgrind-{set_name}-{name}.out").read_text(),
                                Path(self.programs[name]).name)

    def counted(self, set_name, name):
        return (self.directory / f"calls-{set_name}-{name}").exists()

    def calls(self, set_name, name):
        counts = {"read": 0, "write": 0}
        for row in (self.directory / f"calls-{set_name}-{name}").read_text().splitlines():
            fields = row.split()
            if fields and fields[-1] in counts and fields[0][0].isdigit():
                counts[fields[-1]] = int(fields[3])
        return counts

    def memory(self, set_name, name):
        return int((self.directory / f"memory-{set_name}-{name}").read_text().split()[-1])

    def machine(self):
        return (self.directory / "machine").read_text().rstrip()

    def snapshot(self, name):
        """One load snapshot: {"uptime", "loadavg", "own" (ticks), "cpus": {n: [ticks...]}}."""
        shot = {"cpus": {}}
        for row in (self.directory / f"load-{name}").read_text().splitlines():
            key, _, rest = row.partition(" ")
            if key.startswith("cpu"):
                shot["cpus"][int(key[3:])] = [int(f) for f in rest.split()[:8]]
            elif key == "own":
                shot["own"] = sum(int(f) for f in rest.split())
            elif key == "uptime":
                shot["uptime"] = float(rest)
            else:
                shot[key] = rest.split()[:3]
        return shot

    def windows(self):
        """The timed windows, in the order they ran: (name, start, end)."""
        starts = sorted(self.directory.glob("load-*-start"), key=lambda p: p.stat().st_mtime_ns)
        windows = []
        for path in starts:
            name = path.name[len("load-"):-len("-start")]
            set_name, sink = name.rsplit("-", 1)
            windows.append((f"{SETS[set_name]} into {SINKS[sink]}", self.snapshot(name + "-start"),
                            self.snapshot(name + "-end")))
        return windows

    def cores(self):
        fields = dict(row.split(" ", 1) for row in (self.directory / "cores").read_text().splitlines())
        return cpu_list(fields["online"]), cpu_list(fields["pinned"])


def own_instructions(profile, program):
    """From a callgrind profile, the instructions counted in the object
    named PROGRAM: the cost lines of its functions, less the lines that
    follow a calls= line, which are what a call cost its callee."""
    names, current, total, callee_cost = {}, None, 0, False
    for line in profile.splitlines():
        if line.startswith(("ob=", "cob=")):
            key, _, rest = line.partition("=")
            number, _, name = rest.partition(" ")
            if name:
                names[number] = name
            if key == "ob":
                current = number
        elif line.startswith("calls="):
            callee_cost = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            fields = line.split()
            if not callee_cost and len(fields) > 1 and Path(names.get(current, "")).name == program:
                total += int(fields[1])
            callee_cost = False
    return total


def cpu_list(text):
    """The cores of a list such as 0-3,12-14."""
    cores = set()
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def shares(start, end, cpus):
    """Of the cores' time between two snapshots: total ticks, and the busy,
    idle and stolen ticks (/proc/stat: user nice system idle iowait irq
    softirq steal)."""
    total = busy = idle = steal = 0
    for cpu in cpus:
        d = [b - a for a, b in zip(start["cpus"][cpu], end["cpus"][cpu])]
        total += sum(d)
        idle += d[3] + d[4]
        steal += d[7]
        busy += d[0] + d[1] + d[2] + d[5] + d[6]
    return total, busy, idle, steal


def load(results):
    """The load over the measurements, and the reasons, if any, that make
    the run unpublishable by QUIET."""
    online, pinned = results.cores()
    rest = online - pinned
    windows = results.windows()
    reasons = []
    if len(pinned) < QUIET["pinned cores"] or not rest:
        reasons.append(f"the measurements ran on {len(pinned)} of the {len(online)} cores, not pinned "
                       f"to at least {QUIET['pinned cores']} and fewer than all (CORES=LIST)")
    worst = {"others": (0.0, ""), "steal": (0.0, ""), "rest": (0.0, "")}
    rows = []
    for name, start, end in windows + [("the whole run", windows[0][1], windows[-1][2])]:
        total, busy, idle, steal = shares(start, end, pinned)
        own = end["own"] - start["own"]
        others = max(busy - own, 0) / total
        rest_total, rest_busy, rest_idle, _ = shares(start, end, rest) if rest else (1, 0, 1, 0)
        every = shares(start, end, online)
        row = {"name": name, "seconds": end["uptime"] - start["uptime"], "idle": idle / total,
               "own": own / total, "others": others, "steal": steal / total,
               "rest": rest_busy / rest_total, "machine idle": every[2] / every[0],
               "machine steal": every[3] / every[0], "loadavg": (start["loadavg"][0], end["loadavg"][0])}
        rows.append(row)
        if name != "the whole run":
            for key in worst:
                if row[key] >= worst[key][0]:
                    worst[key] = (row[key], name)
    bounds = {"others": "other work", "steal": "stolen", "rest": "other cores busy"}
    said = {"others": "went to other work on the pinned cores",
            "steal": "of the pinned cores' time was stolen by the hypervisor",
            "rest": "of the other cores' time was busy"}
    for key, bound in bounds.items():
        value, name = worst[key]
        if value > QUIET[bound]:
            reasons.append(f"{value:.1%} {said[key]} while {name} was timed (at most {QUIET[bound]:.0%})")
    return rows, reasons, pinned, online


def describe(cores):
    """A set of cores as a list such as 12-14."""
    cores, parts = sorted(cores), []
    for core in cores:
        if parts and parts[-1][1] == core - 1:
            parts[-1][1] = core
        else:
            parts.append([core, core])
    return ",".join(f"{a}-{b}" if b > a else f"{a}" for a, b in parts)


def load_section(rows, reasons, pinned, online, full):
    """What the load was, the bounds a published run keeps to, and the verdict."""
    out = ["## Load\n",
           f"The measurements ran pinned to cores {describe(pinned)} of {describe(online)}. Over "
           "each timed set (a data set into a file or a pipe, and the start-up runs), `/proc/stat` "
           "gives the share of the pinned cores' time that was idle, that this run used itself, "
           "that went to other work (their busy time less this run's own CPU time) and that the "
           "hypervisor stole, and the share of the other cores' time that was busy. The kernel "
           "counts this run's CPU time per process and the cores' time per core, and the two can "
           "differ by a few percent (on the pipe sets this run's share can exceed the busy one), "
           "where other work is taken as none: the bound on it is set above that.\n",
           "`bench/run` publishes a run only if it is a full one (" + full + ") and, in every "
           f"timed set, it ran on at least {QUIET['pinned cores']} pinned cores, fewer than all, "
           f"with at most {QUIET['other work']:.0%} of their time on other work and at most "
           f"{QUIET['stolen']:.0%} stolen, and at most {QUIET['other cores busy']:.0%} of the other "
           "cores' time busy.\n",
           "| timed | seconds | pinned: idle | this run | other work | stolen | other cores busy "
           "| load average, start → end |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['name']} | {r['seconds']:.0f} | {r['idle']:.1%} | {r['own']:.1%} | "
                   f"{r['others']:.1%} | {r['steal']:.1%} | {r['rest']:.1%} | "
                   f"{r['loadavg'][0]} → {r['loadavg'][1]} |")
    whole = rows[-1]
    out += ["", f"Over the whole run, the machine as a whole was {whole['machine idle']:.1%} idle, "
            f"and {whole['machine steal']:.1%} of its time was stolen.\n"]
    if reasons:
        out.append("**Not publishable, a trial run:** " + "; ".join(reasons) + ".\n")
    return out


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds >= 0.01 else f"{seconds * 1000:.2f} ms"


def introduction(results, rounds, runs, startup_runs, lineecho, static, floor, textbook):
    return [
        "# Benchmarks\n",
        "lineecho beside its floor, the same `write(2)` per line with nothing else to do (`bench/floor.cpp`: "
        "the file mapped into memory, no read, no buffer), and beside what a user would otherwise "
        "run to copy a file line by line with each line flushed: the textbook C++ loop (`bench/textbook.cpp`: `std::getline` and `std::endl`), "
        "`grep --line-buffered ''`, `mawk '{ print; fflush() }'` and `sed -u ''`, with `cat` as the "
        "ceiling, since it does not flush per line. Every figure in one table comes from one run of "
        "`bench/run` on one machine, side by side; times are medians, and every ratio is lineecho's "
        "figure divided by the other's (below 1: lineecho is faster).\n",
        "## Machine and tools\n",
        "```", results.machine(), "```\n",
        "## Commands\n",
        f"Each contender runs in a directory holding the data set as `myFileIn.txt`. The timing runs "
        f"in {rounds} rounds; in each, hyperfine runs every contender in turn, {runs} timed runs after "
        f"one warm-up ({startup_runs} after 20 for the start-up figures), and each round starts with "
        "the next contender, so that a machine that gets busier or quieter during the run weighs on "
        "all of them alike. The median is over all rounds. Into a regular file, every command runs "
        "as `COMMAND > out` under hyperfine's shell, whose own start-up hyperfine subtracts; into a "
        "pipe, hyperfine starts the command itself (`--shell=none --output=pipe`) and reads and "
        "discards what it writes, so no tool sees `/dev/null`.\n",
        "```",
        f"lineecho          {Path(lineecho).name} (the release preset's build)",
        f"lineecho-static   {Path(static).name} (the same, -DLINEECHO_STATIC=ON, as the downloads carry)",
        f"floor             {Path(floor).name} (bench/floor.cpp, built as the release preset builds lineecho)",
        f"textbook          {Path(textbook).name} (g++ -std=c++20 -O2 bench/textbook.cpp)",
        "grep              grep --line-buffered '' myFileIn.txt",
        "mawk              mawk '{ print; fflush() }' myFileIn.txt",
        "sed               sed -u '' myFileIn.txt",
        "cat               cat myFileIn.txt",
        "```\n",
        "sed reads its input a byte at a time, so it runs on the 100,000-line set only; mawk grows "
        "one huge record in a way that took minutes on the 256 MiB line, so it sits that set out.\n",
    ]


def wall_time(results):
    """The wall-time table, and the chart's rows: (label, sink, {other: ratio})."""
    out = ["## Wall time\n",
           "![lineecho's median time as a fraction of each contender's](bench/ratios.svg)\n",
           "Each contender's median, and in brackets lineecho's median divided by it.\n",
           "| data set | into | " + " | ".join(CONTENDERS) + " |",
           "|---|---|" + "---|" * len(CONTENDERS)]
    chart = []
    for set_name, label in TIMED.items():
        for sink, sink_text in SINKS.items():
            t = results.timing(set_name, sink)
            mine = t["lineecho"]["median"]
            cells = [ms(mine)]
            ratios = {}
            for other in OTHERS:
                if other in t:
                    ratios[other] = mine / t[other]["median"]
                    cells.append(f"{ms(t[other]['median'])} (×{ratios[other]:.2f})")
                else:
                    cells.append("–")
            out.append(f"| {SETS[set_name]} | {sink_text} | " + " | ".join(cells) + " |")
            chart.append((label, sink, ratios))
    out.append("")
    return out, chart


def floor_ratios(results):
    """lineecho ÷ floor for each timed data set and sink, in wall and CPU time."""
    out = ["## The floor\n",
           "How close lineecho comes to the floor: the same write per line, from the file already "
           "in memory, with no read and nothing to check. Each figure is lineecho's divided by the "
           "floor's (1: lineecho costs what the writes themselves cost), its median wall time and "
           "its mean CPU time (user and system), over the runs of the table above.\n",
           "| data set | into | wall, lineecho ÷ floor | CPU, lineecho ÷ floor |",
           "|---|---|---|---|"]
    for set_name in TIMED:
        for sink, sink_text in SINKS.items():
            t = results.timing(set_name, sink)
            out.append(f"| {SETS[set_name]} | {sink_text} | "
                       f"×{t['lineecho']['median'] / t['floor']['median']:.2f} | "
                       f"×{t['lineecho']['cpu'] / t['floor']['cpu']:.2f} |")
    out += ["", "The floor is a floor of the writes, not of reading: it maps the file, and pays a page "
            f"fault for each 4 KiB of it, where lineecho's `read(2)` takes {buffer_size()} at once. On "
            "long lines, where the writes are few, lineecho can be faster than its floor.\n"]
    return out


def buffer_size():
    """lineecho's buffer, as one read fills it: main.cpp's size, which the
    benchmark's builds keep, in KiB where it is whole KiB."""
    source = (Path(__file__).parent.parent / "main.cpp").read_text()
    size = int(re.search(r"^#define LINEECHO_BUFFER_SIZE ([0-9]+)$", source, re.M).group(1))
    return f"{size // 1024} KiB" if size % 1024 == 0 else f"{size:,} bytes"


def start_up(results):
    start = results.timing("ten", "pipe")
    cpu = {name: r["cpu"] for name, r in start.items()}
    out = ["## Start-up: ten lines into a pipe\n",
           "| contender | median wall | CPU time (user + system, mean) | lineecho's CPU time ÷ this |",
           "|---|---|---|---|"]
    for name in CONTENDERS:
        if name in start:
            out.append(f"| {name} | {ms(start[name]['median'])} | {ms(cpu[name])} | "
                       f"×{cpu['lineecho'] / cpu[name]:.2f} |")
    out += ["",
            "Most of any start-up here is the kernel creating the process and mapping the program; "
            "what a program adds is mostly the shared libraries its loader has to find and relocate. "
            "lineecho loads the C library only, and lineecho-static nothing at all.\n"]
    return out, cpu


def memory_and_calls(results):
    out = ["## Peak memory and system calls\n",
           "Peak resident set size (GNU time, `%M`) and the read and write calls that `strace -c` "
           "counts (the loader's few reads of the libraries included), each from one run into a "
           "regular file. lineecho's writes per line are one more than its lines once in a run: the "
           "last line is followed by one more line break, written on its own (1.100 on ten lines, "
           "1 in all on an empty file).\n",
           "| data set | contender | peak memory | writes per line | reads per MiB |",
           "|---|---|---|---|---|"]
    for set_name in ("ten", "short100k", "mib", "oneline", "empty100k", "nothing"):
        lines, size = results.sizes[set_name]
        for name in (n for n in CONTENDERS if results.counted(set_name, n)):
            c = results.calls(set_name, name)
            per_line = f"{c['write'] / lines:.3f}" if lines else f"{c['write']} in all"
            per_mib = f"{c['read'] / (size / MIB):.1f}" if size >= MIB else f"{c['read']} in all"
            out.append(f"| {SETS[set_name]} | {name} | {results.memory(set_name, name):,} KiB | "
                       f"{per_line} | {per_mib} |")
    out.append("")
    return out


def instruction_counts(results):
    out = ["## User-space instructions\n",
           "Counted by `valgrind --tool=callgrind` (the same count under any load), loader and C "
           "library included.\n",
           "| data set | lineecho | lineecho-static | floor | textbook |",
           "|---|---|---|---|---|"]
    for set_name in ("nothing", "ten", "short100k", "long32m"):
        counts = [results.instructions(set_name, n)
                  for n in ("lineecho", "lineecho-static", "floor", "textbook")]
        out.append(f"| {SETS[set_name]} | " + " | ".join(f"{c:,}" for c in counts) + " |")

    def above_empty(name, set_name, per):
        return (results.instructions(set_name, name) - results.instructions("nothing", name)) / per

    per_line = above_empty("lineecho", "short100k", results.sizes["short100k"][0])
    per_byte = above_empty("lineecho", "long32m", results.sizes["long32m"][1])
    textbook_per_line = above_empty("textbook", "short100k", results.sizes["short100k"][0])
    floor_per_line = above_empty("floor", "short100k", results.sizes["short100k"][0])
    out += ["",
            f"Above the empty-file run: lineecho {per_line:.1f} instructions per 40-byte line "
            f"(the floor: {floor_per_line:.1f}, so {per_line - floor_per_line:.2f} above it; "
            f"textbook: {textbook_per_line:.1f}) and {per_byte:.3f} per byte of a long line.\n"]
    static_per_line = above_empty("lineecho-static", "short100k", results.sizes["short100k"][0])
    out.append(f"lineecho-static: {static_per_line:.1f} per 40-byte line.\n")
    lines = results.sizes["short100k"][0]
    own = {n: (results.own_instructions("short100k", n) - results.own_instructions("nothing", n)) / lines
           for n in ("lineecho", "floor")}
    out.append(f"In their own code, the C library and the loader aside: lineecho {own['lineecho']:.1f} "
               f"instructions per 40-byte line, the floor {own['floor']:.1f}.\n")
    empty = {n: results.instructions("nothing", n) for n in ("lineecho", "lineecho-static")}
    counts = {"per line": per_line, "floor per line": floor_per_line, "above floor": per_line - floor_per_line,
              "per byte": per_byte, "floor own per line": own["floor"], "empty": empty}
    return out, counts


def spread(ratios):
    return f"{min(ratios):.3f} to {max(ratios):.3f}" if len(ratios) > 1 else ""


def targets(results, budgets, cpu, counts):
    """Each target of bench/budgets.json beside what this run measured, and
    whether each is met, by its name."""
    empty_ir, above_floor, per_byte = counts["empty"], counts["above floor"], counts["per byte"]
    short_file = results.timing("short", "file")
    mib_pipe = results.timing("mib", "pipe")
    mib_file = results.timing("mib", "file")
    fastest = min((n for n in ("textbook", "grep", "mawk") if n in short_file),
                  key=lambda n: short_file[n]["median"])
    mine = short_file["lineecho"]["median"]

    def budget(name, kind="default"):
        value = budgets.get(name)
        return value.get(kind, value["default"]) if isinstance(value, dict) else value

    startup = "start-up CPU time on ten lines, lineecho / textbook"
    empty = "instructions on an empty file"
    short = "1,000,000 short lines into a file, lineecho / textbook"
    flushing = "1,000,000 short lines into a file, lineecho / the fastest line-flushing contender"
    pipe = "1 MiB lines into a pipe, lineecho / cat"
    memory = "peak memory, 256 MiB line - empty file, KiB"
    line = "instructions per 40-byte line above the floor"
    byte = "instructions per byte of a long line"
    floor_own = "the floor's own instructions per 40-byte line, the C library aside"
    rows = [
        (startup, cpu["lineecho"] / cpu["textbook"], "", budget(startup)),
        ("the same, lineecho-static", cpu["lineecho-static"] / cpu["textbook"], "", budget(startup, "static")),
        (empty, empty_ir["lineecho"], "", budget(empty)),
        ("the same, lineecho-static", empty_ir["lineecho-static"], "", budget(empty, "static")),
        (short, mine / short_file["textbook"]["median"],
         spread(results.ratio_by_round("short", "file", "textbook")), budget(short)),
        (flushing, mine / short_file[fastest]["median"],
         spread(results.ratio_by_round("short", "file", fastest)), budget(flushing)),
        (pipe, mib_pipe["lineecho"]["median"] / mib_pipe["cat"]["median"],
         spread(results.ratio_by_round("mib", "pipe", "cat")), budget(pipe)),
        ("1 MiB lines into a file, lineecho / cat", mib_file["lineecho"]["median"] / mib_file["cat"]["median"],
         spread(results.ratio_by_round("mib", "file", "cat")), None),
        (memory, results.memory("oneline", "lineecho") - results.memory("nothing", "lineecho"), "",
         budget(memory)),
        (line, above_floor, "", budget(line)),
        (floor_own, counts["floor own per line"], "", budget(floor_own)),
        (byte, per_byte, "", budget(byte)),
    ]
    out = ["## Targets\n",
           "The targets are those of `bench/budgets.json`, which the test suite holds the "
           "instruction counts to as well.\n",
           "| what | measured | in single rounds | target | met |",
           "|---|---|---|---|---|"]
    met = {}
    for what, value, rounds_seen, target in rows:
        shown = f"{value:,}" if isinstance(value, int) else f"{value:.3f}"
        limit = "reported" if target is None else f"≤ {target:,}"
        verdict = "–" if target is None else ("yes" if value <= target else "**no**")
        if target is not None and not what.startswith("the same"):
            met[what] = verdict
        out.append(f"| {what} | {shown} | {rounds_seen or '–'} | {limit} | {verdict} |")
    out += ["",
            "Into a regular file, cat copies inside the kernel without looking at the bytes, which a "
            "program that must find every line break cannot do, and that figure moves with the page "
            "cache.\n",
            "Reproduce with `CORES=12-14 bench/run`, the cores being any two or more that nothing "
            "else uses (`ROUNDS=1 RUNS=2 bench/run` for a quick look, which is not published).\n"]
    return out, met


def headline(results, cpu, counts, met):
    """The figures a summary of this run may quote, each in the form it is
    to be quoted in (README's Performance section quotes these alone)."""
    flushing = ("textbook", "grep", "mawk", "sed")
    rows = []

    def row(what, figure, target=None):
        rows.append(f"| {what} | {figure} | {met.get(target, '–') if target else '–'} |")

    for sink, sink_text in SINKS.items():
        t = results.timing("short", sink)
        row(f"CPU time on 1,000,000 lines of 40 bytes into {sink_text}, lineecho ÷ the floor",
            f"×{t['lineecho']['cpu'] / t['floor']['cpu']:.2f}")
        row(f"wall time on 1,000,000 lines of 40 bytes into {sink_text}, lineecho ÷ the floor",
            f"×{t['lineecho']['median'] / t['floor']['median']:.2f}")
    row("instructions per 40-byte line, lineecho and the floor",
        f"{counts['per line']:.1f} and {counts['floor per line']:.1f}")
    row("instructions per 40-byte line above the floor", f"{counts['above floor']:.2f}",
        "instructions per 40-byte line above the floor")
    for sink, sink_text in SINKS.items():
        t = results.timing("short", sink)
        row(f"wall time on 1,000,000 lines of 40 bytes into {sink_text}, lineecho ÷ textbook",
            f"×{t['lineecho']['median'] / t['textbook']['median']:.2f}",
            "1,000,000 short lines into a file, lineecho / textbook" if sink == "file" else None)
    ratios = []
    for set_name in TIMED:
        for sink, sink_text in SINKS.items():
            t = results.timing(set_name, sink)
            fastest = min((n for n in flushing if n in t), key=lambda n: t[n]["median"])
            ratios.append((t["lineecho"]["median"] / t[fastest]["median"], fastest, set_name, sink))
            if set_name == "short":
                row(f"wall time on 1,000,000 lines of 40 bytes into {sink_text}, lineecho ÷ the "
                    f"fastest line-flushing contender ({fastest})", f"×{ratios[-1][0]:.2f}",
                    "1,000,000 short lines into a file, lineecho / the fastest line-flushing contender"
                    if sink == "file" else None)
    slowest = max(ratios)
    row("wall time, lineecho ÷ the fastest line-flushing contender: the data sets and sinks "
        f"(of {len(ratios)}) where lineecho is as fast or faster",
        f"{sum(r <= 1.0 for r, *_ in ratios)} of {len(ratios)}")
    row("the same: the highest, and where "
        f"({slowest[1]}, {SETS[slowest[2]]} into {SINKS[slowest[3]]})", f"×{slowest[0]:.2f}")
    long_lines = [results.timing(n, k)["lineecho"]["median"] / results.timing(n, k)["floor"]["median"]
                  for n in ("mib", "oneline") for k in SINKS]
    row("wall time on lines of 1 MiB and 256 MiB, into a file and a pipe, lineecho ÷ the floor",
        f"×{min(long_lines):.2f} to ×{max(long_lines):.2f}")
    mib = results.timing("mib", "pipe")
    row("wall time on 256 lines of 1 MiB into a pipe, lineecho ÷ cat",
        f"×{mib['lineecho']['median'] / mib['cat']['median']:.2f}", "1 MiB lines into a pipe, lineecho / cat")
    growth = results.memory("oneline", "lineecho") - results.memory("nothing", "lineecho")
    row("peak memory on one 256 MiB line, above that on an empty file", f"{growth:,} KiB",
        "peak memory, 256 MiB line - empty file, KiB")
    row("start-up CPU time on ten lines, lineecho ÷ textbook", f"×{cpu['lineecho'] / cpu['textbook']:.2f}",
        "start-up CPU time on ten lines, lineecho / textbook")
    return ["## Headline figures\n",
            "The figures a summary of this run quotes, each as it is to be quoted (README's "
            "Performance section quotes these and no others, which `bench/quoted` checks); "
            "each target is that of the Targets table below.\n",
            "| what | figure | target met |", "|---|---|---|"] + rows + [""]


def draw_chart(chart, results_directory, svg_path):
    """One cluster of bars per data set and sink, one bar per contender."""
    data = results_directory / "ratios.dat"
    data.write_text("".join(
        f'"{label}" "{sink}" ' + " ".join(f"{ratios[o]:.4f}" if o in ratios else "-" for o in OTHERS) + "\n"
        for label, sink, ratios in chart))
    columns = []
    for i, other in enumerate(OTHERS):
        source = f'"{data}"' if i == 0 else "''"
        labels = ':xticlabels(stringcolumn(1)."\\n".stringcolumn(2))' if i == 0 else ""
        columns.append(f'{source} using {i + 3}{labels} title "{other}"')
    columns = ", ".join(columns)
    script = f"""
set terminal svg size 960,520 dynamic font "sans,11" background rgb "white"
set output "{svg_path}"
set title "lineecho's median wall time as a fraction of each contender's (below 1: lineecho is faster)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [1.0/64:512]
set ytics ("1/64" 1.0/64, "1/16" 1.0/16, "1/4" 0.25, "1" 1, "4" 4, "16" 16, "64" 64, "256" 256)
set grid ytics
set xtics scale 0 font "sans,10"
set bmargin 4
set key top left horizontal
set datafile missing "-"
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linecolor rgb "black"
plot {columns}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def self_test():
    """The load judge on made-up snapshots of a 15-core machine: a quiet
    run passes, and each kind of load, or a run left unpinned, is named."""
    import tempfile

    def run(pinned="12-14", other=0, steal=0, rest_busy=0):
        """One window of 1,000 ticks a core, the run itself busy for 900 of the pinned ones."""
        with tempfile.TemporaryDirectory() as name:
            directory = Path(name)
            (directory / "sizes").write_text("")
            (directory / "cores").write_text(f"online 0-14\npinned {pinned}\n")
            cores = cpu_list(pinned)
            start, end = ["uptime 100.0", "loadavg 0.5 0.5 0.5 1/100 1"], ["uptime 110.0", "loadavg 1.0 0.6 0.5 1/100 2"]
            start.append("own 0 0 0 0")
            end.append("own 0 0 800 100")
            for cpu in range(15):
                start.append(f"cpu{cpu} 0 0 0 0 0 0 0 0 0 0")
                if cpu in cores:
                    busy = 300 + other // len(cores)
                    stolen = steal // len(cores)
                else:
                    busy, stolen = rest_busy, 0
                end.append(f"cpu{cpu} {busy} 0 0 {1000 - busy - stolen} 0 0 0 {stolen} 0 0")
            (directory / "load-short-file-start").write_text("\n".join(start) + "\n")
            (directory / "load-short-file-end").write_text("\n".join(end) + "\n")
            return load(Results(directory, {}))[1]

    cases = [("a quiet run on pinned cores", run(), ""),
             ("a busy loop on a pinned core", run(other=990), "other work on the pinned cores"),
             ("a hypervisor that steals", run(steal=150), "stolen"),
             ("the other cores busy", run(rest_busy=500), "other cores' time was busy"),
             ("a run left unpinned", run(pinned="0-14"), "not pinned"),
             ("a run on one core", run(pinned="12"), "not pinned")]
    failed = 0
    for name, reasons, expected in cases:
        if (not expected and reasons) or (expected and not any(expected in r for r in reasons)):
            failed += 1
            print(f"report.py: self-test: {name}: {reasons or 'publishable'}, "
                  f"expected {expected or 'publishable'}", file=sys.stderr)
    print(f"report.py: self-test: {len(cases) - failed} of {len(cases)} cases judged as expected",
          file=sys.stderr)
    return failed == 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if self_test() else 1)
    results_directory, markdown_path, svg_path = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    rounds, runs, startup_runs = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    full_rounds, full_runs, full_startup_runs = int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9])
    lineecho, static, floor, textbook = sys.argv[10], sys.argv[11], sys.argv[12], sys.argv[13]
    budgets = json.loads((Path(__file__).parent / "budgets.json").read_text())
    results = Results(results_directory, {"lineecho": lineecho, "lineecho-static": static,
                                          "floor": floor, "textbook": textbook})

    rows, reasons, pinned, online = load(results)
    asked = (rounds, runs, startup_runs)
    full = (full_rounds, full_runs, full_startup_runs)
    if any(a < f for a, f in zip(asked, full)):
        reasons.insert(0, f"a short run ({rounds} of {full_rounds} rounds, {runs} of {full_runs} runs "
                          f"in each, {startup_runs} of {full_startup_runs} start-up runs)")
    full_text = f"{full_rounds} rounds of {full_runs} runs, and {full_startup_runs} start-up runs"
    out = introduction(results, rounds, runs, startup_runs, lineecho, static, floor, textbook)
    if reasons:
        out[1:1] = ["**Not publishable, a trial run:** " + "; ".join(reasons) + ".\n"]
    times, chart = wall_time(results)
    startup, cpu = start_up(results)
    instructions, counts = instruction_counts(results)
    goals, met = targets(results, budgets, cpu, counts)
    intro_end = out.index("## Machine and tools\n")
    out[intro_end:intro_end] = headline(results, cpu, counts, met)
    out += load_section(rows, reasons, pinned, online, full_text)
    out += times + floor_ratios(results) + startup + memory_and_calls(results) + instructions + goals
    markdown_path.write_text("\n".join(out))
    draw_chart(chart, results_directory, svg_path)
    if reasons:
        print("report.py: not publishable: " + "; ".join(reasons), file=sys.stderr)
        sys.exit(NOT_PUBLISHABLE)


if __name__ == "__main__":
    main()

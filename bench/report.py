"""Turns the measurements bench/run collected into BENCHMARKS.md and a bar
chart of lineecho's time as a fraction of each contender's. Every ratio is
lineecho's figure divided by the other's: below 1, lineecho is faster.

    report.py RESULTS BENCHMARKS.md ratios.svg ROUNDS RUNS STARTUP_RUNS LINEECHO STATIC FLOOR TEXTBOOK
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


class Results:
    """The raw measurements of one bench/run, in its results directory."""

    def __init__(self, directory):
        self.directory = directory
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
            "fault for each 4 KiB of it, where lineecho's `read(2)` takes 128 KiB at once. On long "
            "lines, where the writes are few, lineecho can be faster than its floor.\n"]
    return out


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
    empty = {n: results.instructions("nothing", n) for n in ("lineecho", "lineecho-static")}
    return out, empty, per_line - floor_per_line, per_byte


def spread(ratios):
    return f"{min(ratios):.3f} to {max(ratios):.3f}" if len(ratios) > 1 else ""


def targets(results, budgets, cpu, empty_ir, above_floor, per_byte):
    """Each target of bench/budgets.json beside what this run measured."""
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
        (byte, per_byte, "", budget(byte)),
    ]
    out = ["## Targets\n",
           "The targets are those of `bench/budgets.json`, which the test suite holds the "
           "instruction counts to as well.\n",
           "| what | measured | in single rounds | target | met |",
           "|---|---|---|---|---|"]
    for what, value, rounds_seen, target in rows:
        shown = f"{value:,}" if isinstance(value, int) else f"{value:.3f}"
        limit = "reported" if target is None else f"≤ {target:,}"
        verdict = "–" if target is None else ("yes" if value <= target else "**no**")
        out.append(f"| {what} | {shown} | {rounds_seen or '–'} | {limit} | {verdict} |")
    out += ["",
            "Into a regular file, cat copies inside the kernel without looking at the bytes, which a "
            "program that must find every line break cannot do, and that figure moves with the page "
            "cache.\n",
            "Reproduce with `bench/run` (`ROUNDS=1 RUNS=2 bench/run` for a quick look).\n"]
    return out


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


def main():
    results_directory, markdown_path, svg_path = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    rounds, runs, startup_runs = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    lineecho, static, floor, textbook = sys.argv[7], sys.argv[8], sys.argv[9], sys.argv[10]
    budgets = json.loads((Path(__file__).parent / "budgets.json").read_text())
    results = Results(results_directory)

    out = introduction(results, rounds, runs, startup_runs, lineecho, static, floor, textbook)
    times, chart = wall_time(results)
    startup, cpu = start_up(results)
    instructions, empty_ir, above_floor, per_byte = instruction_counts(results)
    out += times + floor_ratios(results) + startup + memory_and_calls(results) + instructions
    out += targets(results, budgets, cpu, empty_ir, above_floor, per_byte)
    markdown_path.write_text("\n".join(out))
    draw_chart(chart, results_directory, svg_path)


if __name__ == "__main__":
    main()

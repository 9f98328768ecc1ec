"""Turns the measurements bench/run collected into BENCHMARKS.md and a bar
chart of each contender's time as a multiple of lineecho's."""

import json
import re
import statistics
import subprocess
import sys
from pathlib import Path

results, markdown_path, svg_path = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
rounds, runs, startup_runs = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
lineecho, textbook = sys.argv[7], sys.argv[8]

CHART_LABELS = {
    "short": "1M × 40 B",
    "short100k": "100k × 40 B",
    "mib": "256 × 1 MiB",
    "oneline": "1 × 256 MiB",
    "empty": "1M empty",
}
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
TIMED = ["short", "short100k", "mib", "oneline", "empty"]
MIB = 1024 * 1024

sizes = {}
for row in (results / "sizes").read_text().split("\n"):
    if row:
        name, lines, size = row.split()
        sizes[name] = (int(lines), int(size))
sizes["nothing"] = (0, 0)


def timing(set_name, sink):
    """Each contender's runs over all rounds: median wall time, mean CPU."""
    merged = {}
    for path in sorted(results.glob(f"time-{set_name}-{sink}-round*.json")):
        for r in json.loads(path.read_text())["results"]:
            entry = merged.setdefault(r["command"], {"times": [], "user": [], "system": []})
            entry["times"] += r["times"]
            entry["user"] += [r["user"]] * len(r["times"])
            entry["system"] += [r["system"]] * len(r["times"])
    return {
        name: {"median": statistics.median(e["times"]), "user": statistics.mean(e["user"]),
               "system": statistics.mean(e["system"]), "runs": len(e["times"])}
        for name, e in merged.items()
    }


def ratio_by_round(set_name, sink, name, base):
    """The ratio of `name`'s median to `base`'s in each round on its own."""
    ratios = []
    for path in sorted(results.glob(f"time-{set_name}-{sink}-round*.json")):
        medians = {r["command"]: r["median"] for r in json.loads(path.read_text())["results"]}
        ratios.append(medians[name] / medians[base])
    return ratios


def instructions(set_name, name):
    text = (results / f"callgrind-{set_name}-{name}").read_text()
    return int(re.search(r"Collected : (\d+)", text).group(1))


def calls(set_name, name):
    counts = {"read": 0, "write": 0}
    path = results / f"calls-{set_name}-{name}"
    for row in path.read_text().split("\n"):
        fields = row.split()
        if fields and fields[-1] in counts and fields[0][0].isdigit():
            counts[fields[-1]] = int(fields[3])
    return counts


def memory(set_name, name):
    return int((results / f"memory-{set_name}-{name}").read_text().split()[-1])


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds >= 0.01 else f"{seconds * 1000:.2f} ms"


out = []
out.append("# Benchmarks\n")
out.append(
    "lineecho beside what a user would otherwise run to copy a file line by line with each line "
    "flushed: the textbook C++ loop (`bench/textbook.cpp`: `std::getline` and `std::endl`), "
    "`grep --line-buffered ''`, `mawk '{ print; fflush() }'` and `sed -u ''`, with `cat` as the "
    "ceiling, since it does not flush per line. Every figure in one table comes from one run of "
    "`bench/run` on one machine, side by side; times are medians, and each ratio is a contender's "
    "figure divided by lineecho's (above 1: slower than lineecho).\n"
)
out.append("## Machine and tools\n")
out.append("```")
out.append((results / "machine").read_text().rstrip())
out.append("```\n")
out.append("## Commands\n")
out.append(
    f"Each contender runs in a directory holding the data set as `myFileIn.txt`. The timing runs in "
    f"{rounds} rounds; in each, hyperfine runs every contender in turn, {runs} timed runs after one "
    f"warm-up ({startup_runs} after 20 for the start-up figures), and each round starts with the next "
    "contender, so that a machine that gets busier or quieter during the run weighs on all of them "
    "alike. The median is over all rounds. Into a regular file, every command runs as "
    "`COMMAND > out` under hyperfine's shell, whose own start-up hyperfine subtracts; into a pipe, "
    "hyperfine starts the command itself (`--shell=none --output=pipe`) and reads and discards what "
    "it writes, so no tool sees `/dev/null`.\n"
)
out.append("```")
out.append(f"lineecho   {Path(lineecho).name} (Release build of main.cpp)")
out.append(f"textbook   {Path(textbook).name} (g++ -std=c++20 -O2 bench/textbook.cpp)")
out.append("grep       grep --line-buffered '' myFileIn.txt")
out.append("mawk       mawk '{ print; fflush() }' myFileIn.txt")
out.append("sed        sed -u '' myFileIn.txt")
out.append("cat        cat myFileIn.txt")
out.append("```\n")
out.append(
    "sed reads its input a byte at a time, so it runs on the 100,000-line set only; mawk grows one "
    "huge record in a way that took minutes on the 256 MiB line, so it sits that set out.\n"
)

# --- Time -----------------------------------------------------------------
out.append("## Wall time\n")
out.append("![Each contender's median time as a multiple of lineecho's](bench/ratios.svg)\n")
names = ["lineecho", "textbook", "grep", "mawk", "sed", "cat"]
out.append("| data set | into | " + " | ".join(names) + " |")
out.append("|---|---|" + "---|" * len(names))
chart = []
for set_name in TIMED:
    for sink in ("file", "pipe"):
        t = timing(set_name, sink)
        base = t["lineecho"]["median"]
        cells = []
        row = [CHART_LABELS[set_name], sink]
        for name in names:
            if name in t:
                median = t[name]["median"]
                cells.append(f"{ms(median)} (×{median / base:.2f})" if name != "lineecho" else ms(median))
                row.append(f"{median / base:.4f}")
            else:
                cells.append("–")
                row.append("-")
        out.append(f"| {SETS[set_name]} | {'a regular file' if sink == 'file' else 'a pipe'} | " + " | ".join(cells) + " |")
        chart.append(row)
out.append("")

start = timing("ten", "pipe")
out.append("## Start-up: ten lines into a pipe\n")
out.append("| contender | median wall | CPU time (user + system, mean) | CPU ratio to lineecho |")
out.append("|---|---|---|---|")
cpu = {n: r["user"] + r["system"] for n, r in start.items()}
for name in names:
    if name in start:
        out.append(f"| {name} | {ms(start[name]['median'])} | {ms(cpu[name])} | ×{cpu[name] / cpu['lineecho']:.2f} |")
out.append("")
out.append(
    "Most of any start-up here is the kernel creating the process and mapping the program; what a "
    "program adds is mostly the shared libraries its loader has to find and relocate. lineecho "
    "loads the C library only.\n"
)

# --- Memory and system calls ----------------------------------------------
out.append("## Peak memory and system calls\n")
out.append("Peak resident set size (GNU time, `%M`) and the read and write calls that `strace -c` "
           "counts (the loader's few reads of the libraries included), each from one run into a regular file.\n")
out.append("| data set | contender | peak memory | writes per line | reads per MiB |")
out.append("|---|---|---|---|---|")
# The contenders of each set are those bench/run counted there.
for set_name in ("ten", "short100k", "mib", "oneline", "empty100k", "nothing"):
    lines, size = sizes[set_name]
    for name in (n for n in names if (results / f"calls-{set_name}-{n}").exists()):
        c = calls(set_name, name)
        per_line = f"{c['write'] / lines:.3f}" if lines else f"{c['write']} in all"
        per_mib = f"{c['read'] / (size / MIB):.1f}" if size >= MIB else f"{c['read']} in all"
        out.append(f"| {SETS[set_name]} | {name} | {memory(set_name, name):,} KiB | {per_line} | {per_mib} |")
out.append("")

# --- Instructions ---------------------------------------------------------
out.append("## User-space instructions\n")
out.append("Counted by `valgrind --tool=callgrind` (the same count under any load), loader and C "
           "library included.\n")
out.append("| data set | lineecho | textbook |")
out.append("|---|---|---|")
for set_name in ("nothing", "ten", "short100k", "long32m"):
    out.append(f"| {SETS[set_name]} | {instructions(set_name, 'lineecho'):,} | {instructions(set_name, 'textbook'):,} |")
empty_ir = instructions("nothing", "lineecho")
per_line = (instructions("short100k", "lineecho") - empty_ir) / sizes["short100k"][0]
per_byte = (instructions("long32m", "lineecho") - empty_ir) / sizes["long32m"][1]
textbook_per_line = (instructions("short100k", "textbook") - instructions("nothing", "textbook")) / sizes["short100k"][0]
out.append("")
out.append(f"Above the empty-file run: lineecho {per_line:.1f} instructions per 40-byte line "
           f"(textbook: {textbook_per_line:.1f}) and {per_byte:.3f} per byte of a long line.\n")

# --- Targets --------------------------------------------------------------
short_file = timing("short", "file")
mib_pipe = timing("mib", "pipe")
mib_file = timing("mib", "file")
flushing = [n for n in ("textbook", "grep", "mawk") if n in short_file]
fastest_flushing = min(short_file[n]["median"] for n in flushing)
memory_growth = memory("oneline", "lineecho") - memory("nothing", "lineecho")
def spread(ratios):
    return f"{min(ratios):.3f} to {max(ratios):.3f}" if len(ratios) > 1 else ""


targets = [
    ("start-up CPU time on ten lines, lineecho ÷ textbook", cpu["lineecho"] / cpu["textbook"], "≤ 0.5",
     cpu["lineecho"] / cpu["textbook"] <= 0.5, ""),
    ("user-space instructions on an empty file", empty_ir, "≤ 200,000", empty_ir <= 200_000, ""),
    ("1,000,000 short lines into a file, wall time ÷ textbook",
     short_file["lineecho"]["median"] / short_file["textbook"]["median"], "≤ 0.88",
     short_file["lineecho"]["median"] / short_file["textbook"]["median"] <= 0.88,
     spread(ratio_by_round("short", "file", "lineecho", "textbook"))),
    ("the same, ÷ the fastest line-flushing contender", short_file["lineecho"]["median"] / fastest_flushing, "≤ 1",
     short_file["lineecho"]["median"] <= fastest_flushing, ""),
    ("1 MiB lines into a pipe, wall time ÷ cat", mib_pipe["lineecho"]["median"] / mib_pipe["cat"]["median"], "≤ 1.1",
     mib_pipe["lineecho"]["median"] / mib_pipe["cat"]["median"] <= 1.1,
     spread(ratio_by_round("mib", "pipe", "lineecho", "cat"))),
    ("1 MiB lines into a file, wall time ÷ cat", mib_file["lineecho"]["median"] / mib_file["cat"]["median"], "reported",
     None, spread(ratio_by_round("mib", "file", "lineecho", "cat"))),
    ("peak memory, 256 MiB line − empty file, KiB", memory_growth, "≤ 2,048", memory_growth <= 2048, ""),
    ("instructions per 40-byte line", per_line, "≤ 70", per_line <= 70, ""),
    ("instructions per byte of a long line", per_byte, "≤ 0.12", per_byte <= 0.12, ""),
]
out.append("## Targets\n")
out.append("| what | measured | in single rounds | target | met |")
out.append("|---|---|---|---|---|")
for what, value, target, met, rounds_seen in targets:
    shown = f"{value:,}" if isinstance(value, int) else f"{value:.3f}"
    verdict = "–" if met is None else ("yes" if met else "**no**")
    out.append(f"| {what} | {shown} | {rounds_seen or '–'} | {target} | {verdict} |")
out.append("")
out.append(
    "Into a regular file, cat copies inside the kernel without looking at the bytes, which a "
    "program that must find every line break cannot do, and that figure moves with the page cache.\n"
)
out.append("Reproduce with `bench/run` (`ROUNDS=1 RUNS=2 bench/run` for a quick look).\n")
markdown_path.write_text("\n".join(out))

# --- Chart ----------------------------------------------------------------
data = results / "ratios.dat"
data.write_text("\n".join(" ".join(f'"{c}"' if i < 2 else c for i, c in enumerate(row)) for row in chart) + "\n")
script = f"""
set terminal svg size 960,520 dynamic font "sans,11" background rgb "white"
set output "{svg_path}"
set title "Median wall time as a multiple of lineecho's (lower is faster; 1 = lineecho)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [1.0/512:64]
set ytics ("1/256" 1.0/256, "1/64" 1.0/64, "1/16" 1.0/16, "1/4" 0.25, "1" 1, "4" 4, "16" 16, "64" 64)
set grid ytics
set xtics scale 0 font "sans,10"
set bmargin 4
set key top left horizontal
set datafile missing "-"
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linecolor rgb "black"
plot "{data}" using 4:xticlabels(stringcolumn(1)."\\n".stringcolumn(2)) title "textbook", \\
     '' using 5 title "grep", '' using 6 title "mawk", '' using 7 title "sed", '' using 8 title "cat"
"""
subprocess.run(["gnuplot"], input=script, text=True, check=True)

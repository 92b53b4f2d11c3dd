#!/usr/bin/env python3
"""Tables of the VM benchmark (run.sh --bench) from its console log.

    report.py CONSOLE.txt TABLES.md

Reads the VMBENCH lines of every boot (vmbench.rep=K on the boot's "VMTEST
BOOT" line) and the host's VMHOST lines, and writes Markdown tables: the
assets, the timing model check, the clocks, the pipelines per boot (medians
over the rounds) with their ratios, the ratios over the boots (median and
spread), the chip-time floors, one environment commit, where an update's time
goes beyond its floor, and the signed install against the unsigned one
(40-signed). Prints a short summary on standard output. Exit
status 1 when the log holds no measured round (of 10-update-vs-tools or
40-signed).
"""
import re
import statistics
import sys

PAGE = 2048


def parse(path):
    boots = {}      # rep -> {key: [values...]}
    host = {}       # rep -> (start, end)
    rep = None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"VMTEST BOOT \d+ (.*)", line)
        if m:
            r = re.search(r"vmbench\.rep=(\d+)", m.group(1))
            rep = int(r.group(1)) if r else 1
            boots.setdefault(rep, {})
            continue
        m = re.match(r"VMHOST boot=\d+ rep=(\d+) start=(\d+) end=(\d+)", line)
        if m:
            host[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
            continue
        if line.startswith("VMBENCH ") and rep is not None:
            parts = line.split()
            boots[rep][parts[1]] = parts[2:]
    return boots, host


def num(v):
    return float(v[0])


def chip_times(boots):
    """Configured per-operation times in seconds from the 'chip' line."""
    for b in boots.values():
        if "chip" in b:
            kv = dict(x.split("=") for x in b["chip"])
            bus = int(kv["input_cycle"]) * PAGE * 1e-9
            return {
                "read": int(kv["access_delay"]) * 1e-6 + bus,
                "program": int(kv["programm_delay"]) * 1e-6 + bus,
                "erase": int(kv["erase_delay"]) * 1e-3,
                "text": " ".join(b["chip"]),
            }
    return None


def floor_of(counts, t):
    r, p, e = counts[:3]
    return r * t["read"] + p * t["program"] + e * t["erase"]


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def signed_mode(boots, w, summary):
    """The signed install against the unsigned one (bench 40-signed), per
    round and over all rounds of all boots. Returns the rounds measured."""
    pairs = []   # (boot, round, unsigned s, signed s)
    refused = []
    for rep, b in sorted(boots.items()):
        rounds = sorted({int(m.group(1)) for k in b for m in [re.match(r"signed\.round(\d+)\.", k)] if m})
        for r in rounds:
            u, s = b.get(f"signed.round{r}.unsigned"), b.get(f"signed.round{r}.signed")
            if u and s:
                pairs.append((rep, r, num(u), num(s)))
        if "signed.refused" in b:
            refused.append(b["signed.refused"][0])
    if not pairs:
        return 0
    w("### Signed mode: a signed install against the unsigned one (each on a fresh chip)\n")
    w("| boot | round | unsigned install s | signed install s | signed / unsigned |")
    w("|---:|---:|---:|---:|---:|")
    for rep, r, u, s in pairs:
        w(f"| {rep} | {r} | {u:.2f} | {s:.2f} | {s / u:.3f} |")
    ratios = [s / u for _, _, u, s in pairs]
    w(f"\nOver {len(pairs)} rounds: unsigned {spread([p[2] for p in pairs])} s, signed "
      f"{spread([p[3] for p in pairs])} s, signed / unsigned "
      f"{statistics.median(ratios):.3f} ({min(ratios):.3f}–{max(ratios):.3f}); median (min–max).")
    if refused:
        w(f"The unsigned image on the camera with the key: exit status {', '.join(refused)} "
          "(224: refused as not signed).")
    w("")
    summary.append(f"signed / unsigned install: {statistics.median(ratios):.3f} "
                   f"({min(ratios):.3f}–{max(ratios):.3f}) over {len(pairs)} rounds")
    return len(pairs)


def main():
    console, out_path = sys.argv[1], sys.argv[2]
    boots, host = parse(console)
    t = chip_times(boots)
    out = []
    summary = []
    w = out.append

    # Counts (first boot that has them).
    counts = {}
    for b in boots.values():
        for k, v in b.items():
            if k.startswith("count.") and len(v) == 4 and any(int(x) for x in v[:3]):
                counts.setdefault(k[6:], [int(x) for x in v])
    # Assets.
    first = next(iter(boots.values()), {})
    w("### Assets\n")
    w("| component | bytes | 2 KiB pages | all-0xFF pages | share |")
    w("|---|---:|---:|---:|---:|")
    for c in ("uboot", "kernel", "rootfs"):
        if f"asset.{c}.bytes" in first:
            w(f"| {c} | {first[f'asset.{c}.bytes'][0]} | {first[f'asset.{c}.pages'][0]} | "
              f"{first[f'asset.{c}.blank_pages'][0]} | {float(first[f'asset.{c}.blank_share'][0]):.1%} |")
    if "asset.uboot.source" in first:
        w(f"\nBootloader: {first['asset.uboot.source'][0]}; partitions (erase blocks) "
          f"ker1/ker2 and fs1/fs2: {' and '.join(first.get('asset.parts', ['?', '?']))}.")
    if t:
        w(f"\nChip: nandsim {t['text']}.")
    w("")

    # Model check.
    w("### Timing model check (whole chip; extra time with the model over the operations)\n")
    w("| boot | operation | ops (counted) | configured µs/op | measured µs/op | measured / configured |")
    w("|---:|---|---:|---:|---:|---:|")
    model_ratios = []
    measured = {}   # rep -> {op: seconds per operation in this boot}
    for rep, b in sorted(boots.items()):
        for op in ("erase", "program", "read"):
            if f"model.{op}.on" not in b or not t:
                continue
            ops = int(b[f"model.{op}.ops"][0])
            counted = b.get(f"model.counted.{op}")
            idx = {"read": 0, "program": 1, "erase": 2}[op]
            if counted and len(counted) == 4 and int(counted[idx]):
                ops = int(counted[idx])
                shown = f"{ops}"
            else:
                shown = f"{ops} (not counted)"
            per = (num(b[f"model.{op}.on"]) - num(b[f"model.{op}.off"])) / ops
            measured.setdefault(rep, {})[op] = per
            ratio = per / t[op]
            model_ratios.append(ratio)
            w(f"| {rep} | {op} | {shown} | {t[op] * 1e6:.1f} | {per * 1e6:.1f} | {ratio:.3f} |")
    if model_ratios:
        summary.append(f"model check: measured/configured per operation {min(model_ratios):.3f}–{max(model_ratios):.3f}")
    w("")

    # Clocks.
    w("### Clocks: the guest's against the host's over each boot\n")
    w("| boot | guest uptime over the benchmarks s | guest wall clock at the end − host clock at qemu's exit s | host s for the whole boot |")
    w("|---:|---:|---:|---:|")
    for rep, b in sorted(boots.items()):
        if "clock.start" in b and "clock.end" in b and rep in host:
            up = float(b["clock.end"][0]) - float(b["clock.start"][0])
            lag = int(b["clock.end"][1]) - host[rep][1]
            w(f"| {rep} | {up:.1f} | {lag:+d} | {host[rep][1] - host[rep][0]} |")
    w("")

    # Pipelines per boot.
    per_boot = {}
    for rep, b in sorted(boots.items()):
        rounds = sorted({int(m.group(1)) for k in b for m in [re.match(r"round(\d+)\.", k)] if m})
        rows = {}
        for r in rounds:
            g = lambda k: num(b[f"round{r}.{k}"]) if f"round{r}.{k}" in b else None
            parts = ("uboot", "ker2", "fs2")
            tp = [g(f"tools_p.{p}") for p in parts]
            tk = [g(f"tools_pk.{p}") for p in parts]
            if None in tp or None in tk or g("install") is None or g("reinstall") is None:
                continue
            re_wrote = b.get(f"round{r}.reinstall.wrote", [""])[0].split(",")
            sel = [i for i, p in enumerate(parts) if p in re_wrote]
            rows.setdefault("tools_p", []).append(sum(tp))
            rows.setdefault("tools_pk", []).append(sum(tk))
            rows.setdefault("tools_p_re", []).append(sum(tp[i] for i in sel))
            rows.setdefault("tools_pk_re", []).append(sum(tk[i] for i in sel))
            rows.setdefault("install", []).append(g("install"))
            rows.setdefault("reinstall", []).append(g("reinstall"))
            rows["reinstall_wrote"] = ",".join(re_wrote)
            rows["install_wrote"] = b.get(f"round{r}.install.wrote", [""])[0]
        if "install" in rows:
            per_boot[rep] = {k: (statistics.median(v) if isinstance(v, list) else v) for k, v in rows.items()}
            per_boot[rep]["rounds"] = len(rows["install"])
    signed_rounds = signed_mode(boots, w, summary)
    if not per_boot:
        open(out_path, "w").write("\n".join(out) + "\n")
        if not signed_rounds:
            print("vm report: no measured round")
            return 1
        for s in summary:
            print("vm: " + s)
        return 0

    w("### Pipelines per boot (median over the rounds, seconds)\n")
    w("`tools -p`/`tools -p -k`: flash_erase + nandwrite -p [-k] + nanddump + CRC-32 of uboot, ker2 "
      "and fs2; for the reinstall, of the partitions the reinstall wrote.\n")
    w("| boot | rounds | tools -p | tools -p -k | update install | install / -p | install / -p -k "
      "| tools -p (reinstall's) | update reinstall | reinstall / -p | reinstall / -p -k |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratios = {k: [] for k in ("inst_p", "inst_pk", "re_p", "re_pk")}
    for rep, x in sorted(per_boot.items()):
        ratios["inst_p"].append(x["install"] / x["tools_p"])
        ratios["inst_pk"].append(x["install"] / x["tools_pk"])
        ratios["re_p"].append(x["reinstall"] / x["tools_p_re"])
        ratios["re_pk"].append(x["reinstall"] / x["tools_pk_re"])
        w(f"| {rep} | {x['rounds']} | {x['tools_p']:.2f} | {x['tools_pk']:.2f} | {x['install']:.2f} "
          f"| {ratios['inst_p'][-1]:.2f} | {ratios['inst_pk'][-1]:.2f} | {x['tools_p_re']:.2f} "
          f"| {x['reinstall']:.2f} | {ratios['re_p'][-1]:.2f} | {ratios['re_pk'][-1]:.2f} |")
    any_boot = next(iter(per_boot.values()))
    w(f"\nPartitions written: install {any_boot['install_wrote']}; reinstall {any_boot['reinstall_wrote']}.")
    w("")
    w(f"### Ratios over {len(per_boot)} boots: median (min–max)\n")
    w("| ratio | median (spread) |")
    w("|---|---:|")
    names = {"inst_p": "install / tools -p", "inst_pk": "install / tools -p -k",
             "re_p": "reinstall / tools -p", "re_pk": "reinstall / tools -p -k"}
    for k, v in ratios.items():
        if v:
            w(f"| {names[k]} | {spread(v)} |")
            summary.append(f"{names[k]}: {spread(v)} over {len(v)} boots")
    w("")

    # Floors.
    if t and counts:
        w("### Chip-time floors (counted operations × configured times)\n")
        w("Floor: at the configured chip times (what a camera's chip would take); VM floor: at the "
          "times one operation took in the same boot's model check (what the chip work cost here).\n")
        w("| pipeline | pages read | pages programmed | blocks erased | programs started | floor s "
          "| time s (median of boots) | time / floor | VM floor s (boots) | time / VM floor |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

        def agg(prefix, parts):
            c = [0, 0, 0, 0]
            for p in parts:
                if f"{prefix}.{p}" not in counts:
                    return None
                c = [a + b2 for a, b2 in zip(c, counts[f"{prefix}.{p}"])]
            return c
        lines = [("tools -p", agg("tools_p", ("uboot", "ker2", "fs2")), "tools_p"),
                 ("tools -p -k", agg("tools_pk", ("uboot", "ker2", "fs2")), "tools_pk"),
                 ("update install", counts.get("install"), "install"),
                 ("update reinstall", counts.get("reinstall"), "reinstall")]
        re_parts = [p for p in ("uboot", "ker2", "fs2") if p in any_boot["reinstall_wrote"].split(",")]
        lines.insert(2, ("tools -p (reinstall's)", agg("tools_p", re_parts), "tools_p_re"))
        lines.insert(3, ("tools -p -k (reinstall's)", agg("tools_pk", re_parts), "tools_pk_re"))
        floor_ratio = {}
        for label, c, key in lines:
            if not c:
                continue
            fl = floor_of(c, t)
            per = [x[key] / fl for x in per_boot.values()]
            floor_ratio[key] = per
            med = statistics.median(x[key] for x in per_boot.values())
            vm_fl = {rep: floor_of(c, measured[rep]) for rep in per_boot if len(measured.get(rep, {})) == 3}
            vm_per = [per_boot[rep][key] / f for rep, f in vm_fl.items()]
            floor_ratio[key + ".vm"] = vm_per
            vm_cols = (f"{spread(list(vm_fl.values()))} | {spread(vm_per)}" if vm_fl else "? | ?")
            w(f"| {label} | {c[0]} | {c[1]} | {c[2]} | {c[3]} | {fl:.2f} | {med:.2f} | {spread(per)} | {vm_cols} |")
        for key, label in (("install", "install"), ("tools_p", "tools -p"), ("tools_pk", "tools -p -k")):
            if key in floor_ratio:
                summary.append(f"time/floor {label}: {spread(floor_ratio[key])}")
            if floor_ratio.get(key + ".vm"):
                summary.append(f"time/VM floor {label}: {spread(floor_ratio[key + '.vm'])}")
        w("")

        # One environment commit.
        b1 = next((b for b in boots.values() if "count.env_commit" in b), None)
        if "env_commit" in counts and "no_commit" in counts:
            c = [a - b2 for a, b2 in zip(counts["env_commit"], counts["no_commit"])]
            chip = floor_of(c, t)
            walls = [num(b["piece.env_commit"]) - num(b["piece.no_commit"])
                     for b in boots.values() if "piece.env_commit" in b]
            dp = [int(b1[f"env.data_pages.mtd{m}"][0]) for m in (1, 2)] if b1 and "env.data_pages.mtd1" in b1 else None
            w("### One environment commit (update -D 3 against update -v)\n")
            w("| pages read | pages programmed | blocks erased | chip time s | wall time s (boots) | floor s |")
            w("|---:|---:|---:|---:|---:|---:|")
            fl = f"{2 * t['erase'] + sum(dp) * t['program']:.4f} (2 erases + {sum(dp)} data pages)" if dp else "?"
            w(f"| {c[0]} | {c[1]} | {c[2]} | {chip:.4f} | {spread(walls) if walls else '?'} | {fl} |")
            summary.append(f"env commit: chip {chip:.3f} s, wall {spread(walls) if walls else '?'} s, floor {fl}")
            w("")

        # Where the rest goes (install).
        if "install" in counts:
            med = lambda k: statistics.median(num(b[k]) for b in boots.values() if k in b)
            inst = statistics.median(x["install"] for x in per_boot.values())
            fl = floor_of(counts["install"], t)
            w("### Where an install's time goes beyond its floor (estimates, medians of the boots)\n")
            w("| part | s | how |")
            w("|---|---:|---|")
            w(f"| chip-time floor | {fl:.2f} | counted operations × configured times |")
            try:
                commit = med("piece.env_commit") - med("piece.no_commit")
                crc = med("piece.crc_pass") - med("piece.env_commit")
                shell = med("piece.shell")
                drop = med("piece.drop_caches")
                n_comp = len(any_boot["install_wrote"].split(","))
                c_env = [a - b2 for a, b2 in zip(counts["env_commit"], counts["no_commit"])]
                c_chip = floor_of(c_env, t)
                # Commits: the blocks the install erased beyond its partitions, two a commit.
                wrote = [p for p in ("uboot", "ker2", "fs2") if p in any_boot["install_wrote"].split(",")]
                part_erases = sum(counts[f"tools_p.{p}"][2] for p in wrote)
                n_commits = (counts["install"][2] - part_erases) // max(c_env[2], 1)
                # Programs started besides the commits' own and the tool itself.
                execs = counts["install"][3] - n_commits * c_env[3] - 1
                w(f"| image CRC pass and pre-flight | {crc:.2f} | refused run of a changed image − one setter run |")
                w(f"| environment commits beyond their chip time | {n_commits * (commit - c_chip):.2f} "
                  f"| {n_commits} commits × (commit wall − commit chip) |")
                w(f"| programs started (besides the commits') | {execs * shell:.2f} | {execs} execs × one `sh -c true` ({shell * 1000:.1f} ms) |")
                w(f"| cache drops | {2 * n_comp * drop:.2f} | {2 * n_comp} × sync + drop ({drop * 1000:.1f} ms) |")
                rest = inst - fl - crc - n_commits * (commit - c_chip) - execs * shell - 2 * n_comp * drop
                # The model's stretched delays: the same operations at the
                # times the model check of each boot measured.
                vm_fl = [floor_of(counts["install"], measured[rep]) for rep in per_boot
                         if len(measured.get(rep, {})) == 3]
                if vm_fl:
                    stretch = statistics.median(vm_fl) - fl
                    rest -= stretch
                    w(f"| the timing model's delays beyond the configured times | {stretch:.2f} "
                      f"| VM floor − floor (the model check's times per operation) |")
                    what = "the emulated CPU (page copies, software ECC, the read-back's CRC, the MTD layer)"
                else:
                    what = ("the timing model's delays beyond the configured times (see the model check), "
                            "the emulated CPU (page copies, ECC, the read-back's CRC, the MTD layer)")
                w(f"| the rest: {what} | {rest:.2f} | install − all above |")
                w(f"| install | {inst:.2f} | measured |")
            except (KeyError, statistics.StatisticsError):
                w("| (pieces missing) | | |")
            w("")

    open(out_path, "w").write("\n".join(out) + "\n")
    for s in summary:
        print("vm: " + s)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Switches into a process that load its address space, split by whether the process changed its
page tables (a page fault, or an mmap/munmap/madvise/mprotect) since its last load on that processor.

    perf record -a -o sw.data -e sched:sched_switch -e tlb:tlb_flush -e exceptions:page_fault_user \
      -e syscalls:sys_enter_mprotect -e syscalls:sys_enter_madvise -e syscalls:sys_enter_munmap \
      -e syscalls:sys_enter_mmap -- sleep 3
    bench/address_space_loads.py sw.data $(ls /proc/<pid>/task | paste -sd,) 3

The kernel records sched_switch, loads the next task's address space, then records tlb_flush
("flush on task switch"): the time between the two is the load. A load over 20 us is counted slow.
"""
import collections
import re
import subprocess
import sys

SLOW_US = 20.0


def main() -> None:
    data, tids, seconds = sys.argv[1], set(sys.argv[2].split(',')), float(sys.argv[3])
    text = subprocess.run(['perf', 'script', '-i', data, '-F', 'tid,cpu,time,event,trace'],
                          capture_output=True, text=True, check=True).stdout
    switched = {}  # processor -> (time of the switch, into the process)
    changed = collections.defaultdict(bool)  # processor -> page tables changed since its last load
    counts = collections.Counter()  # (changed, slow) -> loads
    loads = []
    for line in text.splitlines():
        m = re.match(r'\s*(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)', line)
        if not m:
            continue
        tid, cpu, t, event, trace = m[1], int(m[2]), float(m[3]), m[4], m[5]
        if event.startswith('exceptions:page_fault_user') or event.startswith('syscalls:sys_enter_m'):
            if tid in tids:
                for c in range(256):
                    changed[c] = True
        elif event == 'sched:sched_switch':
            next_pid = re.search(r'next_pid=(\d+)', trace)
            switched[cpu] = (t, bool(next_pid) and next_pid[1] in tids)
        elif event == 'tlb:tlb_flush' and 'task switch' in trace:
            at = switched.pop(cpu, None)
            if at and at[1]:
                us = (t - at[0]) * 1e6
                loads.append(us)
                counts[(changed[cpu], us > SLOW_US)] += 1
                changed[cpu] = False
    loads.sort()
    slow = sum(1 for us in loads if us > SLOW_US)
    median = loads[len(loads) // 2] if loads else 0.0
    print(f'loads: {len(loads)} ({len(loads) / seconds:.0f}/s), slow: {slow} ({slow / seconds:.1f}/s), '
          f'median {median:.1f} us')
    print(f'after a change of its page tables: {counts[(True, True)]} slow, {counts[(True, False)]} fast; '
          f'after none: {counts[(False, True)]} slow, {counts[(False, False)]} fast')


if __name__ == '__main__':
    main()

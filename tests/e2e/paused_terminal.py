#!/usr/bin/env python3
"""Runs a command with its standard output or standard error on a terminal whose output is
paused, as Ctrl+S pauses it: every write there waits until the terminal is resumed, which never
happens. Paused from the start, or only once this process gets SIGUSR1 ("--pause-later"; until
then what the command writes there is read and thrown away).
Ends with the command's exit status (128 + the signal for a command ended by one).

usage: paused_terminal.py out|err [--pause-later] -- command [arguments...]
"""
import ctypes
import os
import select
import signal
import sys
import termios


def main():
    stream = {'out': 1, 'err': 2}[sys.argv[1]]
    rest = sys.argv[2:]
    later = rest[0] == '--pause-later'
    if later:
        rest = rest[1:]
    if rest[0] == '--':
        rest = rest[1:]
    # The terminal's other side stays open here and is never read.
    master, terminal = os.openpty()

    paused = False

    def pause(*_):
        nonlocal paused
        termios.tcflow(terminal, termios.TCOOFF)
        paused = True

    if later:
        signal.signal(signal.SIGUSR1, pause)
    else:
        pause()
    child = os.fork()
    if child == 0:
        # Ends with this process, whatever ends it (the test's SIGKILL included).
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        os.dup2(terminal, stream)
        os.close(terminal)
        os.close(master)
        os.execvp(rest[0], rest)
    while True:
        ended, status = os.waitpid(child, os.WNOHANG)
        if ended:
            break
        if paused:
            select.select([], [], [], 0.1)
            continue
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                os.read(master, 65536)
            except OSError:
                pass
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


main()

"""Hands a listening socket to a program as a service manager does (socket activation):
the socket at descriptor 3, LISTEN_FDS=1 and LISTEN_PID naming the program's own
process, which is this one's, as it replaces itself with the program:

    python3 socket_launch.py FD PROGRAM ARGS...
"""

import os
import sys


def launch(fd, argv):
    if fd != 3:
        os.dup2(fd, 3, inheritable=True)
        os.close(fd)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execv(argv[0], argv)


if __name__ == "__main__":
    launch(int(sys.argv[1]), sys.argv[2:])

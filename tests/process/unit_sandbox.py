"""A systemd unit's sandbox rebuilt without systemd, for running a program as its unit
would: the system-call filter and the kernel-level restrictions that systemd turns
into seccomp filters, a read-only file system but for the unit's writable paths, a
/proc with no files but those of processes, the descriptor limit, a pids cgroup for
the task limit, the umask, and an unprivileged user with supplementary groups.

`sandbox(unit, ...)` reads the unit file and returns the settings as a dict; run as
a program, this file takes that dict (JSON) and a command line, applies the settings
to itself and executes the command:

    python3 unit_sandbox.py '{"allow_list": true, ...}' /usr/bin/quarnd --listen ...

The launcher must start as root (it joins the cgroup, sets the limits and changes
user); it loads the filters last, just before the exec, as systemd does.
"""

import errno
import json
import os
import resource
import socket
import subprocess
import sys

# systemd's default when a unit sets no LimitNOFILE= (DefaultLimitNOFILE=1024:524288)
DEFAULT_NOFILE = (1024, 524288)
AF_MAX = 46  # address families the kernel knows are numbered below this
CLONE_NEW_FLAGS = (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                   0x20000000, 0x40000000, 0x00000080)  # mnt cgroup uts ipc user pid net time
SCHED_FIFO, SCHED_RR, SCHED_IDLE = 1, 2, 5
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000


def service_settings(text):
    """The [Service] assignments of a unit file: name -> list of values in order, an
    empty assignment clearing the ones before it, as systemd reads them."""
    settings = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
            continue
        if section != "[Service]":
            continue
        name, _, value = line.partition("=")
        values = settings.setdefault(name.strip(), [])
        if value.strip():
            values.append(value.strip())
        else:
            values.clear()
    return settings


def syscall_groups(analyze):
    """Every group of `systemd-analyze syscall-filter`: name -> members (calls and groups)."""
    listing = subprocess.run([analyze, "syscall-filter"], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    groups = {}
    members = None
    for line in listing.splitlines():
        if line.startswith("@"):
            members = groups.setdefault(line.strip(), [])
        elif members is not None and line.strip() and not line.strip().startswith("#"):
            members.append(line.strip())
    return groups


def expanded(words, groups):
    calls = set()
    for word in words:
        if word.startswith("@"):
            calls |= expanded(groups[word], groups)
        else:
            calls.add(word)
    return calls


def syscall_filter(values, groups):
    """(allow_list, calls) of a list of SystemCallFilter= values, or (False, set()) for
    none. The first value decides the kind; in an allow list (which always holds
    @default) a plain value adds and a ~ value removes, in a deny list the reverse."""
    allow_list, calls = None, set()
    for value in values:
        invert = value.startswith("~")
        words = value.lstrip("~").split()
        assert not any(":" in w for w in words), f"per-call error numbers are not modelled: {value}"
        if allow_list is None:
            allow_list = not invert
            if allow_list:
                calls = expanded(["@default"], groups)
        if invert == allow_list:
            calls -= expanded(words, groups)
        else:
            calls |= expanded(words, groups)
    return bool(allow_list), calls


def yes(settings, name):
    values = settings.get(name, [])
    return bool(values) and values[-1] in ("yes", "true", "on", "1")


def limit_pair(value):
    soft, _, hard = value.partition(":")
    soft = resource.RLIM_INFINITY if soft == "infinity" else int(soft)
    return soft, (soft if not hard else resource.RLIM_INFINITY if hard == "infinity" else int(hard))


def sandbox(unit_text, analyze, uid, gid, groups, cgroup=None, places=None):
    """The settings of a unit (its text) for the launcher, to run as uid:gid with the
    supplementary group ids groups, joining the pids cgroup folder cgroup if given.
    places (path prefix -> folder) moves the unit's paths, as the test moves the
    program's."""
    settings = service_settings(unit_text)
    protect_system = settings.get("ProtectSystem", ["no"])[-1]
    assert protect_system in ("strict", "no"), f"ProtectSystem={protect_system} is not modelled"
    writable = []
    for path in " ".join(settings.get("ReadWritePaths", [])).split():
        for old, new in (places or {}).items():
            path = path.replace(old, str(new))
        writable.append(path)
    allow_list, calls = syscall_filter(settings.get("SystemCallFilter", []), syscall_groups(analyze))
    error_name = settings.get("SystemCallErrorNumber", [None])[-1]
    families = " ".join(settings.get("RestrictAddressFamilies", [])).split()
    assert not any(f.startswith("~") for f in families), "only allow lists of families are modelled"
    namespaces = settings.get("RestrictNamespaces", ["no"])[-1]
    assert namespaces in ("yes", "no"), f"RestrictNamespaces={namespaces} is not modelled"
    nofile = settings.get("LimitNOFILE")
    return {
        "allow_list": allow_list,
        "calls": sorted(calls),
        "errno": getattr(errno, error_name) if error_name else None,
        "families": [getattr(socket, f) for f in families] if families else None,
        "memory_deny_write_execute": yes(settings, "MemoryDenyWriteExecute"),
        "restrict_realtime": yes(settings, "RestrictRealtime"),
        "restrict_namespaces": namespaces == "yes",
        "nofile": limit_pair(nofile[-1]) if nofile else DEFAULT_NOFILE,
        "umask": int(settings.get("UMask", ["0022"])[-1], 8),
        "read_only": protect_system == "strict",
        "writable": writable,
        # ProtectProc=invisible and ProcSubset=pid as the options of a /proc of its own
        "proc_options": [option for option, name, value in
                         (("hidepid=invisible", "ProtectProc", "invisible"),
                          ("subset=pid", "ProcSubset", "pid"))
                         if settings.get(name, [""])[-1] == value],
        "uid": uid, "gid": gid, "groups": list(groups),
        "cgroup": str(cgroup) if cgroup else None,
    }


def task_limit(unit_text):
    """TasksMax= as a number, or None when the unit sets none."""
    values = service_settings(unit_text).get("TasksMax")
    return int(values[-1]) if values else None


# ---------------------------------------------------------------------------
# The launcher


def filters(launch):
    """The seccomp filters of launch, each loaded on its own as systemd loads them."""
    import seccomp  # python3-seccomp; only the launcher needs it

    main_action = seccomp.ERRNO(launch["errno"]) if launch["errno"] else seccomp.KILL_PROCESS
    if launch["allow_list"]:
        main = seccomp.SyscallFilter(defaction=main_action)
        allowed, action = launch["calls"], seccomp.ALLOW
    else:
        main = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        allowed, action = launch["calls"], main_action
    for call in allowed:
        try:
            main.add_rule(action, call)
        except (RuntimeError, ValueError):  # not a call of this architecture
            pass
    yield main

    def refusing(rules):
        extra = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for code, call, *args in rules:
            extra.add_rule(seccomp.ERRNO(code), call, *args)
        return extra

    arg = seccomp.Arg
    if launch["families"] is not None:
        yield refusing([(errno.EAFNOSUPPORT, "socket", arg(0, seccomp.EQ, af))
                        for af in range(AF_MAX) if af not in launch["families"]] +
                       [(errno.EAFNOSUPPORT, "socket", arg(0, seccomp.GE, AF_MAX))])
    if launch["memory_deny_write_execute"]:
        write_exec = PROT_WRITE | PROT_EXEC
        yield refusing([(errno.EPERM, "mmap", arg(2, seccomp.MASKED_EQ, write_exec, write_exec)),
                        (errno.EPERM, "mprotect", arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC)),
                        (errno.EPERM, "pkey_mprotect",
                         arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC)),
                        (errno.EPERM, "shmat", arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))])
    if launch["restrict_realtime"]:
        yield refusing([(errno.EPERM, "sched_setscheduler", arg(1, seccomp.EQ, SCHED_FIFO)),
                        (errno.EPERM, "sched_setscheduler", arg(1, seccomp.EQ, SCHED_RR)),
                        (errno.EPERM, "sched_setscheduler", arg(1, seccomp.GT, SCHED_IDLE))])
    if launch["restrict_namespaces"]:
        # clone3 passes its flags in memory, out of a filter's reach: systemd makes it
        # look absent so that the C library falls back to clone.
        yield refusing([(errno.EPERM, call, arg(0, seccomp.MASKED_EQ, flag, flag))
                        for call in ("unshare", "clone") for flag in CLONE_NEW_FLAGS] +
                       [(errno.EPERM, "setns"), (errno.ENOSYS, "clone3")])


MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REMOUNT = 0x1, 0x2, 0x4, 0x8, 0x20
MS_NOATIME, MS_NODIRATIME, MS_BIND, MS_REC, MS_PRIVATE = 0x400, 0x800, 0x1000, 0x4000, 0x40000
MS_RELATIME = 0x200000
MOUNT_FLAGS = {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC,
               "noatime": MS_NOATIME, "nodiratime": MS_NODIRATIME, "relatime": MS_RELATIME}
KERNEL_FILE_SYSTEMS = ("/dev", "/proc", "/sys")  # left to the other Protect* settings


def under(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


def private_mounts(launch):
    """A mount namespace of our own with the unit's /proc, and for ProtectSystem=strict
    every mount read-only but the kernel's file systems and the writable paths (each
    made a mount of its own)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)

    def mount(source, target, flags, kind=None, options=None):
        if libc.mount(source, target.encode(), kind, flags, options) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"mount {target}: {os.strerror(error)}")

    if libc.unshare(CLONE_NEW_FLAGS[0]) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the mount namespace")
    mount(None, "/", MS_REC | MS_PRIVATE)
    if launch["proc_options"]:
        mount(b"proc", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, b"proc",
              ",".join(launch["proc_options"]).encode())
    if not launch["read_only"]:
        return
    writable = launch["writable"]
    for path in writable:
        mount(path.encode(), path, MS_BIND | MS_REC)
    with open("/proc/self/mountinfo") as table:
        mounts = [line.split() for line in table]
    for fields in mounts:
        point, options = fields[4], fields[5].split(",")
        if under(point, KERNEL_FILE_SYSTEMS) or under(point, writable):
            continue
        kept = sum(MOUNT_FLAGS.get(option, 0) for option in options)  # the kernel may lock these
        mount(None, point, MS_REMOUNT | MS_BIND | MS_RDONLY | kept)


def launch(launch, argv):
    if launch["cgroup"]:
        with open(os.path.join(launch["cgroup"], "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))
    if launch["read_only"] or launch["proc_options"]:
        private_mounts(launch)
    # without CAP_SYS_RESOURCE (in a container) the hard limit cannot be raised
    ceiling = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, tuple(min(n, ceiling) for n in launch["nofile"]))
    os.umask(launch["umask"])
    os.setgroups(launch["groups"])
    os.setresgid(launch["gid"], launch["gid"], launch["gid"])
    os.setresuid(launch["uid"], launch["uid"], launch["uid"])
    # the allow list last: it may not hold seccomp() itself
    for each in reversed(list(filters(launch))):
        each.load()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    launch(json.loads(sys.argv[1]), sys.argv[2:])

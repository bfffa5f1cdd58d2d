"""Helpers the server-driving scripts share: a free loopback port and a process's memory figures."""
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm(pid, field):
    """A field of /proc/PID/status in bytes (VmRSS, VmHWM, ...); -1 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return -1

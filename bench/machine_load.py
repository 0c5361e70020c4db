"""machine_load -- how loaded the machine was while a benchmark row ran, and how much
processor time a measured process used: figures on a shared machine move a lot, so every
row says under which load it was measured."""
import os


class Load:
    """The load average at construction and at text(), and how busy all
    processors were in between."""

    def __init__(self):
        self.load = os.getloadavg()[0]
        self.cpu = self._cpu()

    @staticmethod
    def _cpu():
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]  # all, idle + iowait

    def text(self):
        total, idle = self._cpu()
        busy = 1.0 - (idle - self.cpu[1]) / max(1, total - self.cpu[0])
        return "load %.1f->%.1f, cpu %d%%" % (self.load, os.getloadavg()[0], busy * 100)


def cpu_seconds(pid):
    """The processor time (user and system, all threads) the process `pid` has used so
    far: on a busy machine it moves less than the wall clock does."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

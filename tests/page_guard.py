"""Stopping a process at its first write into chosen pages of a database
file's mapping, to see the file exactly as the writer had left it then.

The pages are made read-only in the writer's own mapping; its first store
there faults and ends it (SIGSEGV, or exit status 1 under AddressSanitizer),
and every store before that is in the page cache, where a reader of the file
finds it. The kernel's dirty bits (test_power_cut.dirty_pages) then tell
which of those pages had not yet reached the disk.
"""

import ctypes
import mmap
import resource

PAGE = 4096


def mapping_base(path):
    """Start address of the writable shared mapping of `path` in this process."""
    for line in open("/proc/self/maps"):
        fields = line.split()
        if line.rstrip().endswith(path) and fields[1].startswith("rw"):
            return int(fields[0].split("-")[0], 16)
    raise AssertionError(f"{path} is not mapped writable")


def protect_pages(path, first_page, page_count):
    """Makes pages [first_page, first_page + page_count) of the file's mapping read-only."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the fault that follows leaves no core file
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    address = mapping_base(path) + first_page * PAGE
    if libc.mprotect(address, page_count * PAGE, mmap.PROT_READ) != 0:
        raise OSError(ctypes.get_errno(), "mprotect failed")

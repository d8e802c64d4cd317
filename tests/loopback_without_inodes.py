#!/usr/bin/env python3
"""A FUSE view of a folder that gives its files inode numbers of its own.

    loopback_without_inodes.py [--no-chmod | --vfat | --vfat-quiet] [--owner PID] REAL VIEW

Mounts VIEW as a view of the folder REAL, and returns once it is mounted; unmounting VIEW ends it,
and so does the end of the process PID where --owner is given: a test killed before it could
unmount leaves no server behind.
Unlike bindfs, it leaves out use_ino, as libfuse does by default: a file seen through VIEW has the
number that libfuse gave its node, not the one that it has in REAL, so that the number tells
nothing of which file it is. With --no-chmod, the view keeps no modes or owners, as FAT through
FUSE keeps none: every file that it makes has mode 0644 (a folder 0755) whatever was asked, and
changing a mode or an owner fails with ENOSYS. With --vfat, the view keeps modes and owners as
kernel vfat keeps them: every file and folder shows one mode, 0755 (what vfat's default fmask and
dmask of 022 give), and the real file's owner; a chmod to another mode, or a chown to another
owner, fails with EPERM, as vfat refuses what it cannot store. With --vfat-quiet, both succeed and
change nothing, as on vfat mounted with the quiet option. (vfat also keeps a read-only attribute,
which a chmod that takes every write bit away sets: left out here.)
"""

import errno
import os
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations  # Debian's name for it
except ImportError:
    from fuse import FUSE, FuseOSError, Operations

STATUS_FIELDS = ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_atime', 'st_mtime',
                 'st_ctime', 'st_blocks', 'st_blksize', 'st_rdev')


VFAT_MODE = 0o755


class View(Operations):
    def __init__(self, real, keeps_modes, vfat=None, owner=None):
        self.real = real
        self.keeps_modes = keeps_modes
        self.vfat = vfat  # None, 'refuses' or 'quiet'
        self.owner = owner

    def init(self, name):
        if self.owner is not None:
            threading.Thread(target=self.end_with_owner, daemon=True).start()

    def end_with_owner(self):
        """Ends the server once its owner has gone: the kernel then ends the view's mount."""
        while True:
            time.sleep(1)
            try:
                os.kill(self.owner, 0)
            except ProcessLookupError:
                os._exit(0)
            except PermissionError:
                pass

    def __call__(self, operation, *args):
        try:
            return super().__call__(operation, *args)
        except OSError as error:
            raise FuseOSError(error.errno or errno.EIO)

    def where(self, name):
        return os.path.join(self.real, name.lstrip('/'))

    def getattr(self, name, fh=None):
        status = os.fstat(fh) if fh is not None else os.lstat(self.where(name))
        # No st_ino: libfuse numbers the node itself.
        attributes = {field: getattr(status, field) for field in STATUS_FIELDS}
        if self.vfat:
            attributes['st_mode'] = (status.st_mode & ~0o7777) | VFAT_MODE
        return attributes

    def vfat_refuses(self):
        """What vfat answers to a change that it cannot store."""
        if self.vfat == 'refuses':
            raise FuseOSError(errno.EPERM)

    def readdir(self, name, fh):
        return ['.', '..'] + os.listdir(self.where(name))

    def readlink(self, name):
        return os.readlink(self.where(name))

    def statfs(self, name):
        status = os.statvfs(self.where(name))
        return {field: getattr(status, field) for field in (
            'f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files',
            'f_frsize', 'f_namemax')}

    def access(self, name, mode):
        if not os.access(self.where(name), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, name, mode):
        if not self.keeps_modes:
            raise FuseOSError(errno.ENOSYS)
        if self.vfat:
            if mode & 0o7777 != VFAT_MODE:
                self.vfat_refuses()
            return
        os.chmod(self.where(name), mode)

    def chown(self, name, uid, gid):
        if not self.keeps_modes:
            raise FuseOSError(errno.ENOSYS)
        if self.vfat:
            status = os.lstat(self.where(name))
            if uid not in (-1, 0xFFFFFFFF, status.st_uid) or gid not in (-1, 0xFFFFFFFF,
                                                                       status.st_gid):
                self.vfat_refuses()
            return
        os.lchown(self.where(name), uid, gid)

    def utimens(self, name, times=None):
        os.utime(self.where(name), times, follow_symlinks=False)

    def mkdir(self, name, mode):
        os.mkdir(self.where(name), mode if self.keeps_modes else 0o755)
        if not self.keeps_modes:
            os.chmod(self.where(name), 0o755)

    def rmdir(self, name):
        os.rmdir(self.where(name))

    def unlink(self, name):
        os.unlink(self.where(name))

    def rename(self, old, new):
        os.rename(self.where(old), self.where(new))

    def link(self, target, source):
        os.link(self.where(source), self.where(target))

    def symlink(self, target, source):
        os.symlink(source, self.where(target))

    def create(self, name, mode, fi=None):
        fd = os.open(self.where(name), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                     mode if self.keeps_modes else 0o644)
        if not self.keeps_modes:
            os.fchmod(fd, 0o644)  # whatever the umask
        return fd

    def open(self, name, flags):
        return os.open(self.where(name), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, name, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, name, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, name, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.where(name), length)

    def flush(self, name, fh):
        return 0

    def fsync(self, name, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)

    def release(self, name, fh):
        os.close(fh)


def main(arguments):
    modes = {'--no-chmod': (False, None), '--vfat': (True, 'refuses'),
             '--vfat-quiet': (True, 'quiet')}
    keeps_modes, vfat, owner, folders = True, None, None, []
    arguments = list(arguments)
    while arguments:
        argument = arguments.pop(0)
        if argument in modes:
            keeps_modes, vfat = modes[argument]
        elif argument == '--owner' and arguments:
            owner = int(arguments.pop(0))
        else:
            folders.append(argument)
    if len(folders) != 2:
        sys.exit(__doc__)
    real, view = (os.path.abspath(folder) for folder in folders)
    # Attributes are asked for each time, never kept: the test changes files behind the view.
    FUSE(View(real, keeps_modes, vfat, owner), view, foreground=False, attr_timeout=0,
         entry_timeout=0, negative_timeout=0, fsname='loopback-without-inodes')


if __name__ == '__main__':
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Turns a fuzz_decoder input into files and the equivalent command line:
   tests/fuzz/unpack.py INPUT DIRECTORY
writes DIRECTORY/base (and enh, or the lower-layer pictures ll/) and prints
the arguments to give the standalone binary (quorvid_sanitized)."""
import os, sys

data = open(sys.argv[1], 'rb').read()
d = sys.argv[2]
os.makedirs(d + '/out', exist_ok=True)
opt, data = data[0], data[1:]
enh = None
spatial = False
if opt & 0x80:
    spatial = bool(data[0] & 0x80)
    n = min(((data[0] & 0x7f) << 8) | data[1], len(data) - 2)
    data = data[2:]
    enh, data = data[n:], data[:n]
    if spatial:
        enh = None
        os.makedirs(d + '/ll', exist_ok=True)
        picture = bytes(((i * 7 + (i >> 5)) & 255) for i in range(6000))
        for k in range(40):
            for c in 'fab':
                for e in ('.Y', '.U', '.V'):
                    open('%s/ll/l%d%s%s' % (d, k, c, e), 'wb').write(picture[:600 + 130 * k])
open(d + '/base', 'wb').write(data)
args = ['-b', d + '/base', '-o%d' % (opt & 3), d + '/out/f%d%c']
if opt & 0x0C == 0x0C:
    args += ['-v4', '-t']
elif opt & 0x04:
    args += ['-v2']
if opt & 0x10:
    args += ['-r']
if opt & 0x20:
    args += ['-f']
if opt & 0x40:
    args += ['-q']
if enh is not None:
    open(d + '/enh', 'wb').write(enh)
    args += ['-e', d + '/enh']
if spatial:
    args += ['-l', d + '/ll/l%d%c']
print(' '.join(args))

#!/usr/bin/env python3
"""Writes a seed corpus for fuzz_decoder from the committed fixtures:
   tests/fuzz/make_seeds.py SEED_DIRECTORY
Every small stream once with -o0 and once with other options; the layered
fixture pairs as two-input seeds; the damaged and hostile streams; the
first 20000 bytes of the larger elementary, system and open-GOP streams and
the first 23000 of the transport streams; the small many-GOP streams of
streams/ (whose decoding is cut into segments) with several options, each at
the four lengths modulo 4 that pick the start-code list's share size; the
committed regression inputs of corpus/ as they are; the transport streams
again with about 1 % of their packets lost, flagged, repeated or damaged."""
import glob, os, random, sys

fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fixtures')
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
random.seed(1)
n = 0

def put(name, data):
    global n
    with open(os.path.join(out, '%03d_%s' % (n, name)), 'wb') as f:
        f.write(data)
    n += 1

def two(opt, base, enh):
    return bytes([opt | 0x80, len(base) >> 8, len(base) & 255]) + base + enh

small = sorted(glob.glob(fixtures + '/writer/*.m?v') + glob.glob(fixtures + '/writer/*.mpg'))
for f in small:
    d = open(f, 'rb').read()
    put(os.path.basename(f), bytes([0]) + d)
    put(os.path.basename(f), bytes([random.choice([1, 2, 3, 0x20, 0x10, 0x0C, 0x41])]) + d)
for f in sorted(glob.glob(fixtures + '/damaged/*.m?v') + glob.glob(fixtures + '/damaged/*.mpg') +
                glob.glob(fixtures + '/damaged/*.ts')):
    put(os.path.basename(f), bytes([random.choice([0, 1, 2, 3, 0x20])]) + open(f, 'rb').read())
for f in sorted(glob.glob(fixtures + '/*.m?v') + glob.glob(fixtures + '/system/*_cut.vob') +
                glob.glob(fixtures + '/opengop/*.m?v')):
    put(os.path.basename(f), bytes([random.choice([0, 1, 2, 3, 0x20])]) + open(f, 'rb').read()[:20000])
for f in sorted(glob.glob(fixtures + '/ts/*.ts') + glob.glob(fixtures + '/ts/*.m2ts')):
    d = open(f, 'rb').read()[:23000]
    put(os.path.basename(f), bytes([random.choice([0, 1, 0x40, 0x04])]) + d)
here = os.path.dirname(os.path.abspath(__file__))
for f in sorted(glob.glob(here + '/streams/*.m?v') + glob.glob(here + '/streams/*.mpg') +
                glob.glob(here + '/streams/*.vob') + glob.glob(here + '/streams/*.ts')):
    d = open(f, 'rb').read()
    for pad, opt in enumerate((0x00, 0x03, 0x20, 0x41)):
        # each option at another length modulo 4; trailing zeros end no stream differently
        k = (pad - (len(d) + 1)) % 4
        put(os.path.basename(f), bytes([opt]) + d + bytes(k))
    put(os.path.basename(f), bytes([0x12]) + d + bytes((-(len(d) + 1)) % 4))
for f in sorted(glob.glob(here + '/corpus/*')):
    put(os.path.basename(f), open(f, 'rb').read())
# Transport streams with about 1 % of their packets lost, flagged as damaged
# (transport error indicator), repeated or with damaged bytes, and with the
# sync lost once.
for f in sorted(glob.glob(fixtures + '/ts/*.ts') + glob.glob(fixtures + '/ts/*.m2ts')):
    d = open(f, 'rb').read()
    size = 192 if f.endswith('.m2ts') else 188
    packets = [d[i:i + size] for i in range(0, len(d) - size + 1, size)]
    for round in range(3):
        kept = []
        for p in packets:
            r = random.random()
            if r < 0.0025:
                continue                                   # lost
            if r < 0.005:
                p = bytearray(p); p[size - 187] |= 0x80    # transport error indicator
            elif r < 0.0075:
                kept.append(p)                             # repeated
            elif r < 0.01:
                p = bytearray(p)
                for k in range(3):
                    p[random.randrange(size)] = random.randrange(256)
            kept.append(bytes(p))
        b = bytearray(b''.join(kept))
        if round == 2 and len(b) > 5000:
            del b[3000:3000 + random.randrange(1, size)]      # sync lost
        put('damaged_' + os.path.basename(f), bytes([random.choice([0, 1, 0x40, 0x04, 0x20])]) + bytes(b[:23000]))
for kind in ('dp', 'snr'):
    b = fixtures + '/writer/m2_%s_base.m2v' % kind
    e = fixtures + '/writer/m2_%s_enh.m2v' % kind
    if os.path.exists(b) and os.path.exists(e):
        for opt in (0, 1, 2, 3, 0x0C, 0x20, 0x10):
            put('layers_' + kind, two(opt, open(b, 'rb').read(), open(e, 'rb').read()))
print('%d seeds in %s' % (n, out))

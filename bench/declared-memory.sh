#!/usr/bin/env bash
# Peak memory of both programs on small files (under 1 MB) that declare a large image
# their data does not hold: GE Signa 4.x and 5.x slices of 32767 x 32767, a Bruker
# 2dseq and a Stimulate image of 30000 x 30000 16-bit values (1.7 to 2 GiB declared,
# within the machine's memory, so only the length checks refuse them); a JPEG and
# gzip and bzip2 NRRD files of 40000 x 40000 bytes whose compressed data is far too
# short (ITK's NRRD library cannot inflate bzip2 at all); an HDF5 image of 30000 x 30000 floats never stored (HDF5 gives its fill value). For each build
# given, each program's exit status, peak resident memory (GNU time's %M of the whole
# run) and the last line of its report, and whether the peak stays under 1 GiB.
# Usage: bench/declared-memory.sh [build-dir] [other-build-dir...]   (default: build/)
# Needs: built Grainer and Warplet, GNU time, bash, Debian's python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds=("$@")
[ "${#builds[@]}" -gt 0 ] || builds=("$here/build")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/ge4" "$work/ge5" "$work/bruker" "$work/stimulate" "$work/jpeg" "$work/nrrd" "$work/hdf5"

/usr/bin/python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
side = 32767

# GE 4.x: a 14336-byte header; its floats are Data General ones (0x41100000 is 1.0).
ge4 = bytearray(14336)
ge4[4374:4379] = b"AXIAL"
for at in (4158, 5208, 5720):
    ge4[at:at + 2] = b"10"
struct.pack_into(">hhI", ge4, 5394, side, side, 0x41100000)
struct.pack_into(">I", ge4, 5274, 0x41100000)
open(f"{work}/ge4/i.MR", "wb").write(bytes(ge4) + bytes(1000))

# GE 5.x: the pixel header points to the exam, series and image headers.
ge5 = bytearray(8192)
struct.pack_into(">6i", ge5, 0, 0x494D4746, 8192, side, side, 16, 0)
struct.pack_into(">8i", ge5, 124, 200, 114, 400, 1024, 1500, 1020, 3000, 1022)
struct.pack_into(">hh", ge5, 3030, side, side)
for at in (3026, 3050, 3054):
    struct.pack_into(">f", ge5, at, 1.0)
struct.pack_into(">12f", ge5, 3142, 0, 0, 1, 0, 0, 0, -side, 0, 0, -side, -side, 0)
open(f"{work}/ge5/i.MR", "wb").write(bytes(ge5) + bytes(1000))

# Bruker: the reader passes over the first eight lines of visu_pars.
size = "30000 30000\n"
visu = ("##TITLE=Parameter List\n##JCAMPDX=4.24\n##DATATYPE=Parameter Values\n##ORIGIN=x\n##OWNER=x\n"
        "$$ x\n$$ x\n##$VisuVersion=3\n##$VisuCoreWordType=_16BIT_SGN_INT\n##$VisuCoreByteOrder=littleEndian\n"
        "##$VisuCoreDim=2\n##$VisuCoreSize=( 2 )\n" + size + "##$VisuCoreFrameCount=1\n##$VisuCoreExtent=( 2 )\n"
        + size + "##$VisuCoreDataSlope=( 1 )\n1\n##$VisuCoreDataOffs=( 1 )\n0\n##$VisuCoreOrientation=( 1, 9 )\n"
        "1 0 0 0 1 0 0 0 1\n##$VisuCorePosition=( 1, 3 )\n0 0 0\n##$VisuCoreFrameThickness=( 1 )\n1\n"
        "##$VisuAcqRepetitionTime=( 1 )\n100\n##$VisuFGOrderDescDim=1\n##$VisuFGOrderDesc=( 1 )\n"
        "(1, <FG_SLICE>, <>, 0, 2)\n##END=\n")
open(f"{work}/bruker/visu_pars", "w").write(visu)
open(f"{work}/bruker/2dseq", "wb").write(bytes(1000))

open(f"{work}/stimulate/a.spr", "w").write("numDim: 2\ndim: 30000 30000\ndataType: WORD\n")
open(f"{work}/stimulate/a.sdt", "wb").write(bytes(1000))

import bz2, gzip, io
import h5py, numpy as np
from PIL import Image
jpeg = io.BytesIO()
Image.fromarray(np.arange(4096, dtype=np.uint8).reshape(64, 64)).save(jpeg, "JPEG")
jpeg = bytearray(jpeg.getvalue())
struct.pack_into(">HH", jpeg, jpeg.find(b"\xff\xc0") + 5, 40000, 40000)
open(f"{work}/jpeg/big.jpg", "wb").write(bytes(jpeg))
for encoding, pack in (("gzip", gzip.compress), ("bzip2", bz2.compress)):
    open(f"{work}/nrrd/{encoding}.nrrd", "wb").write(
        b"NRRD0004\ntype: uchar\ndimension: 2\nsizes: 40000 40000\nencoding: %s\n\n" % encoding.encode() + pack(bytes(1000)))
with h5py.File(f"{work}/hdf5/never.h5", "w") as f:
    image = f.create_group("ITKImage/0")
    image.create_dataset("Dimension", data=np.array([30000, 30000], dtype=np.uint64))
    image.create_dataset("Origin", data=np.zeros(2))
    image.create_dataset("Spacing", data=np.ones(2))
    image.create_dataset("Directions", data=np.eye(2))
    image.create_dataset("VoxelType", data=np.array([b"FLOAT"], dtype=object), dtype=h5py.string_dtype())
    image.create_group("MetaData")
    image.create_dataset("VoxelData", shape=(30000, 30000), dtype=np.float32, chunks=(1, 30000), compression="gzip")
    for name, text in (("ITKVersion", b"5.2.1"), ("HDFVersion", b"1.10.8")):
        f.create_dataset(name, data=np.array([text], dtype=object), dtype=h5py.string_dtype())
PY

inputs=("ge4/i.MR" "ge5/i.MR" "bruker/2dseq" "stimulate/a.spr" "jpeg/big.jpg" "nrrd/gzip.nrrd" "nrrd/bzip2.nrrd"
  "hdf5/never.h5")
printf '%-40s %-8s %6s %9s  %s\n' run program status MiB "report (last line but the file)"
for build in "${builds[@]}"; do
  for input in "${inputs[@]}"; do
    for program in Grainer Warplet; do
      if [ "$program" = Grainer ]; then
        run=("$build/tools/Grainer" -d 2 -i "$work/$input" -n Shot -o "$work/out.nii")
      else
        run=("$build/tools/Warplet" 2 Exponential "$work/$input" "$work/out.nii" 10 1 1 1)
      fi
      status=0
      /usr/bin/time -f "%M" -o "$work/memory" "${run[@]}" >/dev/null 2>"$work/err" || status=$?
      kib="$(tail -n 1 "$work/memory")"
      verdict="$(awk -v k="$kib" 'BEGIN { print (k < 1048576 ? "" : "  OVER 1 GiB") }')"
      report="$(grep -v '^ file \|^$' "$work/err" | tail -n 1 | sed 's/.*ERROR: //; s/([0-9a-fx]*)//g')"
      printf '%-40s %-8s %6s %9.1f  %s%s\n' "$build: $input" "$program" "$status" \
        "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "${report:0:110}" "$verdict"
      rm -f "$work/out.nii"
    done
  done
done

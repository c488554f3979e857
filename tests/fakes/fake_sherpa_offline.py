#!/usr/bin/env python3
# A stand-in for the offline speech recogniser program: it takes the same
# arguments (--tokens=..., --paraformer=... or --sense-voice-model=..., then
# a WAV file), checks the WAV header, and prints progress lines around a
# result the way the real program does. Its behaviour is steered by files in
# its own folder so tests need no environment changes:
#   fail          exit 3 with "model exploded" on standard error
#   output.txt    printed instead of the generated result
#   delay         seconds to sleep before answering
# Every call appends its arguments and LD_LIBRARY_PATH to calls.log there.
import json
import os
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))


def control(name):
    return os.path.join(here, name)


with open(control("calls.log"), "a") as log:
    log.write(json.dumps({"argv": sys.argv[1:], "ld": os.environ.get("LD_LIBRARY_PATH")}) + "\n")

if os.path.exists(control("delay")):
    time.sleep(float(open(control("delay")).read().strip() or "0"))

if os.path.exists(control("fail")):
    sys.stderr.write("  model exploded  \n")
    sys.exit(3)

wav = sys.argv[-1]
with open(wav, "rb") as f:
    data = f.read()
if data[0:4] != b"RIFF" or data[8:16] != b"WAVEfmt " or data[36:40] != b"data":
    sys.stderr.write("bad wav header\n")
    sys.exit(4)
rate = struct.unpack("<I", data[24:28])[0]
samples = struct.unpack("<I", data[40:44])[0] // 2

print("num_threads: 1")
print("Started")
if os.path.exists(control("output.txt")):
    sys.stdout.write(open(control("output.txt")).read())
elif any(a.startswith("--paraformer=") for a in sys.argv):
    print("heard %d samples at %d" % (samples, rate))
else:
    print(json.dumps({"lang": "<|zh|>", "text": "<|zh|><|NEUTRAL|>heard  %d samples at %d" % (samples, rate)}))
print("Done!")

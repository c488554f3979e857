"""A stand-in for the template fill script: answers with what it received."""
import json
import os
import sys

raw = sys.stdin.read()
print(json.dumps({"ok": True, "message": json.dumps({"stdin": raw, "cwd": os.getcwd(),
                                                     "python": os.path.basename(sys.executable)})}))

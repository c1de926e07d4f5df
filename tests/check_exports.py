"""Checks that a shared library exports exactly the functions its header declares."""
import re
import subprocess
import sys

library, header = sys.argv[1], sys.argv[2]
out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
declared = set(re.findall(r"QORV_API\b[^;]*?\b(qorv_\w+)\s*\(", open(header).read()))
if not declared:
    sys.exit("no declarations found in " + header)
extra, missing = exported - declared, declared - exported
for name in sorted(extra):
    print("exported but not declared:", name)
for name in sorted(missing):
    print("declared but not exported:", name)
print(f"{len(exported)} exported, {len(declared)} declared")
sys.exit(1 if extra or missing else 0)

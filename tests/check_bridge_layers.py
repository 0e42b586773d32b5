#!/usr/bin/env python3
"""check_bridge_layers.py: the PKCS#11 bridge's layers point down only.

Run with the bridge's folder (keystore/pkcs11). It fails (exit status 1) when
  - a file of a layer includes a header of a layer above it
    (module/ < token/ < backend/), or names a bridge header without its
    layer's folder;
  - two units include each other, directly or around a ring (a unit is a
    header and its source: names.h and names.cpp);
  - a layer's library links a bridge library other than the one below it.
With --graph it prints the include graph between units, one "unit -> units"
line each, and checks nothing.
"""
import os
import re
import sys

LAYERS = ["module", "token", "backend"]
LIBRARIES = {"module": "keystore_pkcs11_module", "token": "keystore_pkcs11_token", "backend": "keystore_pkcs11"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    graph_only = "--graph" in sys.argv
    root = args[0]
    headers = {}
    files = []
    for layer in LAYERS:
        for name in sorted(os.listdir(os.path.join(root, layer))):
            if name.endswith((".h", ".cpp")):
                files.append((layer, name))
                if name.endswith(".h"):
                    headers[name] = layer
    faults = []
    edges = {}
    for layer, name in files:
        unit = layer + "/" + os.path.splitext(name)[0]
        edges.setdefault(unit, set())
        with open(os.path.join(root, layer, name)) as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            folder, _, base = included.rpartition("/")
            if folder == "" and base in headers:
                faults.append(f"{layer}/{name} includes \"{included}\" without its layer's folder")
                continue
            if folder not in LAYERS:
                continue
            if not os.path.exists(os.path.join(root, included)):
                faults.append(f"{layer}/{name} includes \"{included}\", which is no file of the bridge")
                continue
            if LAYERS.index(folder) > LAYERS.index(layer):
                faults.append(f"{layer}/{name} includes \"{included}\", a layer above its own")
            target = folder + "/" + os.path.splitext(base)[0]
            if target != unit:
                edges[unit].add(target)
    if graph_only:
        for unit in sorted(edges):
            print(f"{unit} -> {' '.join(sorted(edges[unit]))}".rstrip())
        return 0
    # A ring: a unit reached again from itself.
    state = {}

    def visit(unit, path):
        state[unit] = "open"
        for target in sorted(edges.get(unit, ())):
            if state.get(target) == "open":
                ring = path[path.index(target):] + [target]
                faults.append("units include each other: " + " -> ".join(ring))
            elif target not in state:
                visit(target, path + [target])
        state[unit] = "done"

    for unit in sorted(edges):
        if unit not in state:
            visit(unit, [unit])
    for index, layer in enumerate(LAYERS):
        with open(os.path.join(root, layer, "CMakeLists.txt")) as f:
            text = f.read()
        linked = set(re.findall(r"\b(keystore_pkcs11\w*)\b", " ".join(re.findall(r"target_link_libraries\(([^)]*)\)", text))))
        linked.discard(LIBRARIES[layer])
        allowed = {LIBRARIES[LAYERS[index - 1]]} if index > 0 else set()
        if linked != allowed:
            faults.append(f"{layer}/ links {sorted(linked)}; it may link {sorted(allowed)} alone")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

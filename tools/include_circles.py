#!/usr/bin/env python3
"""Prints the include circles between the engine's modules, or the circles
between the program's layers.

A module is a name: its public header (Source/Include/Engine/Name.h), a
private header beside the sources (Source/Engine/Name.h) and its sources
(Name.cpp, Name_Win32.cpp, Name_Posix.cpp). Module A depends on module B when
any file of A includes B's header. Every strongly connected group of more than
one module is a circle; each is printed with the includes that close it.
Exits 1 when there is a circle.

    tools/include_circles.py [REPOSITORY]

With --layers BUILD the groups are the layers of a build (the engine, the
shell, the controller, the headless front end, the page runtime and the
front end of the build's platform): layer A depends on layer B when an object
of A needs a symbol that an object of B defines (a strong definition, as
`nm` tells it). It also lists every include from Source/ of a header that
lies in a platform front end's folder (Source/Win32/Installer,
macos/Installer). Exits 1 when there is a circle or such an include.

    tools/include_circles.py --layers build/posix [REPOSITORY]
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](?:Engine/)?([A-Za-z0-9_]+)\.h[">]')
SUFFIXES = ('_Win32', '_Posix')


def module_of(file_name):
    base = os.path.splitext(file_name)[0]
    for suffix in SUFFIXES:
        if base.endswith(suffix):
            return base[:-len(suffix)]
    return base


def read_edges(root):
    folders = [os.path.join(root, 'Source/Engine'), os.path.join(root, 'Source/Include/Engine')]
    headers = {f[:-2] for d in folders for f in os.listdir(d) if f.endswith('.h')}
    edges = {name: set() for name in headers}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if not name.endswith(('.h', '.cpp')):
                continue
            module = module_of(name)
            edges.setdefault(module, set())
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as text:
                for line in text:
                    found = INCLUDE.match(line)
                    if found and found.group(1) in headers and found.group(1) != module:
                        edges[module].add(found.group(1))
    return edges


def circles(edges):
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


LAYERS = {
    'engine': ['Source/CMakeFiles/tessaril_engine_objects.dir'],
    'shell': ['Source/CMakeFiles/tessaril_shell_objects.dir'],
    'controller': ['Source/CMakeFiles/tessaril_controller_objects.dir'],
    'headless': ['Source/CMakeFiles/tessaril_headless_objects.dir',
                 'Source/CMakeFiles/tessaril_headless_bridge_objects.dir'],
    'pages': ['Source/CMakeFiles/tessaril_pages_objects.dir'],
    'macos front end': ['macos/Installer/CMakeFiles/tessaril_macfront_objects.dir'],
    'windows front end': ['Source/Win32/Installer/CMakeFiles/tessaril_win32front_objects.dir'],
}
FRONT_END_FOLDERS = ['Source/Win32/Installer', 'macos/Installer']
STRONG = set('TDBRG')


def layer_symbols(build):
    """layer -> (defined, needed) symbol sets; layers the build lacks are left out."""
    found = {}
    for layer, folders in LAYERS.items():
        objects = []
        for folder in folders:
            for top, _, files in os.walk(os.path.join(build, folder)):
                objects += [os.path.join(top, f) for f in files if f.endswith('.o')]
        if not objects:
            continue
        defined, needed = set(), set()
        listing = subprocess.run(['nm', '--format=posix'] + sorted(objects), capture_output=True, text=True,
                                 check=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) < 2 or line.endswith(':'):
                continue
            name, kind = fields[0], fields[1]
            if kind == 'U':
                needed.add(name)
            elif kind in STRONG:
                defined.add(name)
        found[layer] = (defined, needed - defined)
    return found


def front_end_includes(root):
    """(file, header) for each include in Source/ of a front end's header."""
    headers = set()
    for folder in FRONT_END_FOLDERS:
        headers |= {f for f in os.listdir(os.path.join(root, folder)) if f.endswith('.h')}
    include = re.compile(r'^\s*#\s*(?:include|import)\s*[<"](?:[^">]*/)?([^/">]+\.h)[">]')
    hits = []
    for top, _, files in os.walk(os.path.join(root, 'Source')):
        relative = os.path.relpath(top, root)
        if any(relative == f or relative.startswith(f + os.sep) for f in FRONT_END_FOLDERS):
            continue
        for name in sorted(files):
            with open(os.path.join(top, name), encoding='utf-8', errors='replace') as text:
                for line in text:
                    found = include.match(line)
                    if found and found.group(1) in headers:
                        hits.append((os.path.join(relative, name), found.group(1)))
    return hits


def check_layers(build, root):
    symbols = layer_symbols(build)
    edges = {layer: set() for layer in symbols}
    for a, (_, needed) in symbols.items():
        for b, (defined, _) in symbols.items():
            if a != b and needed & defined:
                edges[a].add(b)
    for layer in sorted(edges):
        print('%s -> %s' % (layer, ', '.join(sorted(edges[layer])) or '(nothing above the libraries)'))
    groups = circles(edges)
    for group in groups:
        print('circle: ' + ', '.join(group))
        for a in group:
            for b in sorted(edges[a] & set(group)):
                sample = sorted(symbols[a][1] & symbols[b][0])[:5]
                print('    %s -> %s: %s' % (a, b, ' '.join(sample)))
    includes = front_end_includes(root)
    for file, header in includes:
        print('front-end include: %s includes %s' % (file, header))
    return 1 if groups or includes else 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == '--layers':
        root = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
        return check_layers(sys.argv[2], root)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    edges = read_edges(root)
    groups = circles(edges)
    for group in groups:
        print('circle: ' + ', '.join(group))
        for module in group:
            for target in sorted(edges[module] & set(group)):
                print('    %s -> %s' % (module, target))
    return 1 if groups else 0


if __name__ == '__main__':
    sys.exit(main())

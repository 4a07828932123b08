#!/usr/bin/env python3
"""Prints the include circles between the engine's modules.

A module is a name: its public header (Source/Include/Engine/Name.h), a
private header beside the sources (Source/Engine/Name.h) and its sources
(Name.cpp, Name_Win32.cpp, Name_Posix.cpp). Module A depends on module B when
any file of A includes B's header. Every strongly connected group of more than
one module is a circle; each is printed with the includes that close it.
Exits 1 when there is a circle.

    tools/include_circles.py [REPOSITORY]
"""
import os
import re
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


def main():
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

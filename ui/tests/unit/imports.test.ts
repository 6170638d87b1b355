// The modules of src/ import one another without a circle. A circle makes the order in which
// modules are evaluated depend on which one is reached first, so a `const` read at load time (the
// registry's list, a store's key) can still be undefined; type imports count too, so the layering
// stays plain to a reader. Shared helpers go into a module both sides import.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import ts from 'typescript'
import { describe, expect, it } from 'vitest'
import { parse as parseSfc } from 'vue/compiler-sfc'

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src')

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name)
    if (e.isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(e.name) && !e.name.endsWith('.d.ts') ? [path] : []
  })
}

function scriptOf(path: string, text: string): string {
  if (!path.endsWith('.vue')) return text
  const { descriptor } = parseSfc(text, { filename: path })
  return [descriptor.script?.content ?? '', descriptor.scriptSetup?.content ?? ''].join('\n')
}

/** The module specifiers a file names: static imports and re-exports, and dynamic `import()`. */
export function specifiersOf(path: string, text: string): string[] {
  const file = ts.createSourceFile(path, scriptOf(path, text), ts.ScriptTarget.Latest, false, ts.ScriptKind.TS)
  const found: string[] = []
  const visit = (node: ts.Node): void => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      found.push(node.moduleSpecifier.text)
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && node.arguments[0] && ts.isStringLiteral(node.arguments[0])) {
      found.push(node.arguments[0].text)
    }
    ts.forEachChild(node, visit)
  }
  visit(file)
  return found
}

function resolveSpecifier(from: string, spec: string, known: Set<string>): string | null {
  // Packages and assets (style sheets) are not modules of src/.
  if (!spec.startsWith('.') || /\.(css|json|svg|png)$/.test(spec)) return null
  const base = resolve(dirname(from), spec)
  for (const candidate of [base, `${base}.ts`, `${base}.vue`, join(base, 'index.ts')]) if (known.has(candidate)) return candidate
  throw new Error(`${relative(SRC, from)}: cannot resolve '${spec}'`)
}

/** The circles a depth-first walk meets, one per edge that leads back into the walk: none exactly when the graph has none. */
export function circlesOf(graph: Map<string, string[]>): string[][] {
  const circles: string[][] = []
  const state = new Map<string, 'open' | 'done'>()
  const path: string[] = []
  const walk = (node: string): void => {
    state.set(node, 'open')
    path.push(node)
    for (const next of graph.get(node) ?? []) {
      const s = state.get(next)
      if (s === 'open') circles.push(path.slice(path.indexOf(next)))
      else if (s === undefined) walk(next)
    }
    path.pop()
    state.set(node, 'done')
  }
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) walk(node)
  return circles
}

describe('import graph of src/', () => {
  it('finds circles, type imports included', () => {
    const graph = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a', 'd']],
      ['d', []],
      ['e', ['e']],
    ])
    expect(circlesOf(graph)).toEqual([['a', 'b', 'c'], ['e']])
    const text = "import type { T } from './t'\nexport * from './x'\nimport './side'\nconst m = () => import('./lazy')\nimport vue from 'vue'"
    expect(specifiersOf('m.ts', text)).toEqual(['./t', './x', './side', './lazy', 'vue'])
    const sfc = "<script setup lang=\"ts\">\nimport A from './A.vue'\n</script>\n<template><A /></template>"
    expect(specifiersOf('C.vue', sfc)).toEqual(['./A.vue'])
  })

  it('has none', () => {
    const files = sourceFiles(SRC)
    const known = new Set(files)
    const graph = new Map<string, string[]>()
    for (const f of files) {
      const targets = specifiersOf(f, readFileSync(f, 'utf8')).flatMap((s) => resolveSpecifier(f, s, known) ?? [])
      graph.set(f, targets)
    }
    expect(graph.size).toBeGreaterThan(50)
    const circles = circlesOf(graph).map((c) => [...c, c[0]].map((f) => relative(SRC, f)).join(' → '))
    expect(circles).toEqual([])
  }, 60_000)
})

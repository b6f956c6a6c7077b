'use strict';
// The package's modules require one another in one direction only. A cycle
// works until someone requires the modules in another order, or moves a
// require from a function to the top: then a module sees another's exports
// half made. The graph is read from the sources (TypeScript's scanner finds
// every require and import, those inside functions too, and none in a
// comment or a string), so it holds for a module no test loads.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { NODE_DIR, tempDir } = require('./helpers');

/** The package's own modules under `dir`: index.js, index.mjs and lib/. */
function modulesOf(dir) {
  const lib = path.join(dir, 'lib');
  return [
    ...['index.js', 'index.mjs'].map((f) => path.join(dir, f)).filter((f) => fs.existsSync(f)),
    ...fs.readdirSync(lib).filter((f) => /\.m?js$/.test(f)).map((f) => path.join(lib, f)),
  ];
}

/** module (relative to `dir`): the package's modules it requires or imports. */
function importGraph(dir) {
  const files = modulesOf(dir);
  const resolve = (from, name) => {
    const base = path.resolve(path.dirname(from), name);
    return [base, `${base}.js`, path.join(base, 'index.js')].find((f) => files.includes(f));
  };
  const graph = {};
  for (const file of files) {
    const { importedFiles } = ts.preProcessFile(fs.readFileSync(file, 'utf8'), true, true);
    const targets = importedFiles
      .map((i) => i.fileName)
      .filter((name) => name.startsWith('.'))
      .map((name) => resolve(file, name))
      .filter((f) => f !== undefined && f !== file)
      .map((f) => path.relative(dir, f));
    graph[path.relative(dir, file)] = [...new Set(targets)].sort();
  }
  return graph;
}

/** One cycle, as the modules along it (the first again at the end), or null. */
function aCycle(graph) {
  const done = new Set();
  const visit = (module, trail) => {
    if (trail.includes(module)) return [...trail.slice(trail.indexOf(module)), module];
    if (done.has(module)) return null;
    for (const target of graph[module] || []) {
      const found = visit(target, [...trail, module]);
      if (found) return found;
    }
    done.add(module);
    return null;
  };
  for (const module of Object.keys(graph).sort()) {
    const found = visit(module, []);
    if (found) return found;
  }
  return null;
}

test('the package has no require cycle', () => {
  const graph = importGraph(NODE_DIR);
  assert.ok(graph[path.join('lib', 'native.js')].includes(path.join('lib', 'errors.js'))); // the graph sees the requires
  assert.ok(graph['index.mjs'].includes('index.js'));
  const cycle = aCycle(graph);
  assert.equal(cycle, null, cycle && cycle.join(' -> '));
});

test('the check sees a cycle through a require in a function, and none in a comment or a string', () => {
  const loop = [path.join('lib', 'loader.js'), path.join('lib', 'errors.js'), path.join('lib', 'loader.js')];
  const cases = [
    ["function words() { return require('./loader').words; }\n", loop],
    ["import('../lib/loader.js');\n", loop],
    ["// the loader requires this module: require('./loader')\nconst s = \"require('./loader')\";\n", null],
  ];
  for (const [errors, cycle] of cases) {
    const dir = tempDir();
    fs.mkdirSync(path.join(dir, 'lib'));
    fs.writeFileSync(path.join(dir, 'index.js'), "module.exports = require('./lib/loader');\n");
    fs.writeFileSync(path.join(dir, 'lib', 'loader.js'), "const { Missing } = require('./errors');\n");
    fs.writeFileSync(path.join(dir, 'lib', 'errors.js'), errors);
    assert.deepEqual(aCycle(importGraph(dir)), cycle, errors);
  }
});

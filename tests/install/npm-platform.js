'use strict';
// npm-platform.js OUT PACKAGE: loads the package at PACKAGE (an unpacked npm
// tarball) and writes to OUT, as JSON, the files its driver and card
// libraries came from and a codec round trip through them. .ci/packages.sh
// runs it with 32-bit Windows Node under Wine, which cannot write to a pipe:
// hence a file.
const fs = require('fs');
const found = {};
try {
  const t = require(process.argv[3]);
  found.library = t.libraryPath();
  found.card = require(`${process.argv[3]}/lib/cardlib`).library().path;
  found.decoded = t.decodeTrack(t.encodeTrack(';1?', t.ISO2), 'iso2');
} catch (e) {
  found.failed = e.stack;
}
fs.writeFileSync(process.argv[2], JSON.stringify(found));

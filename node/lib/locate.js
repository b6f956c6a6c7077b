'use strict';
// Where the package keeps its own copies of the libraries: the folder of
// the running platform and processor, native/<platform>-<arch> (linux-x64,
// win32-ia32, win32-x64), chosen when the library is loaded, then the
// package's top folder (the Windows zips' node\tolvex holds the DLLs of its
// one processor there). Only folders that exist are given.

const fs = require('fs');
const path = require('path');

const PACKAGE_DIR = path.resolve(__dirname, '..');

/** The platform folder's name for a platform and processor (process.platform, process.arch). */
function platformFolder(platform = process.platform, arch = process.arch) {
  return `${platform}-${arch}`;
}

/** The package's folders that may hold the libraries, the platform's first. */
function packageFolders(platform = process.platform, arch = process.arch, dir = PACKAGE_DIR) {
  const own = path.join(dir, 'native', platformFolder(platform, arch));
  return fs.existsSync(own) ? [own, dir] : [dir];
}

module.exports = { PACKAGE_DIR, platformFolder, packageFolders };

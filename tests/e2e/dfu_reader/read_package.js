// Reads a DFU package with an independent ZIP reader (jszip, CRC-32 of every
// entry checked while inflating) and prints what it holds as one JSON line:
// the entry names and, for every image the manifest names, the sizes, CRC-32
// and SHA-256 of its image and init packet. Exits 1 when the package is not sound.
//
//   node read_package.js PACKAGE.zip
'use strict';

const fs = require('fs');
const crypto = require('crypto');
const zlib = require('zlib');
const JSZip = require('jszip');

function crc32(buf) {
  if (typeof zlib.crc32 === 'function') return zlib.crc32(buf) >>> 0;
  let c = 0xffffffff;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

function describe(buf) {
  return {
    size: buf.length,
    crc32: crc32(buf),
    sha256: crypto.createHash('sha256').update(buf).digest('hex'),
  };
}

async function main() {
  const zip = await JSZip.loadAsync(fs.readFileSync(process.argv[2]), { checkCRC32: true });
  const manifestFile = zip.file('manifest.json');
  if (!manifestFile) throw new Error('no manifest.json');
  const root = JSON.parse(await manifestFile.async('string'));
  const out = { entries: Object.keys(zip.files).sort(), images: {} };
  for (const [kind, desc] of Object.entries(root.manifest)) {
    const bin = zip.file(desc.bin_file);
    const dat = zip.file(desc.dat_file);
    if (!bin || !dat) throw new Error(`${kind}: entry missing`);
    out.images[kind] = {
      bin_file: desc.bin_file,
      dat_file: desc.dat_file,
      bin: describe(await bin.async('nodebuffer')),
      dat: describe(await dat.async('nodebuffer')),
      metadata: desc.info_read_only_metadata || null,
    };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(`read_package: ${e.message}\n`);
  process.exit(1);
});

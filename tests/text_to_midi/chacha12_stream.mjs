// Prints ChaCha12 keystream words from @noble/ciphers, an independent implementation.
// Usage: node chacha12_stream.mjs <node_modules dir> <8 key words, hex, comma-separated> <counter> <blocks>
// Output: one line per block, 16 hex words separated by spaces. The counter is 64-bit:
// its high word goes into the first nonce word (word 13 of the state).
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [modulesDir, keyArg, counterArg, blocksArg] = process.argv.slice(2);
const { chacha12 } = await import(pathToFileURL(path.join(modulesDir, '@noble/ciphers/chacha.js')).href);

const keyWords = keyArg.split(',').map((h) => parseInt(h, 16) >>> 0);
const key = new Uint8Array(32);
const kv = new DataView(key.buffer);
keyWords.forEach((w, i) => kv.setUint32(4 * i, w, true));

let counter = BigInt(counterArg);
const blocks = Number(blocksArg);
const lines = [];
for (let b = 0; b < blocks; b++, counter = (counter + 1n) & 0xffffffffffffffffn) {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setUint32(0, Number(counter >> 32n), true);
  const ks = chacha12(key, nonce, new Uint8Array(64), undefined, Number(counter & 0xffffffffn));
  const dv = new DataView(ks.buffer, ks.byteOffset, 64);
  const words = [];
  for (let i = 0; i < 16; i++) words.push(dv.getUint32(4 * i, true).toString(16).padStart(8, '0'));
  lines.push(words.join(' '));
}
console.log(lines.join('\n'));

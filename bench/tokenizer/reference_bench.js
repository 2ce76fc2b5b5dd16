// Reference encoding throughput: node reference_bench.js NODE_MODULES TOKENIZER_JSON TEXT_FILE IDS_OUT
const fs = require('fs');
const path = require('path');
const [modules, tokPath, textPath, idsOut] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, 'tokenizers'));
(async () => {
  const tok = Tokenizer.fromFile(tokPath);
  const text = fs.readFileSync(textPath, 'utf8');
  const bytes = Buffer.byteLength(text, 'utf8');
  let best = Infinity;
  let ids = null;
  for (let i = 0; i < 3; ++i) {
    const t0 = process.hrtime.bigint();
    const e = await tok.encode(text, null, { addSpecialTokens: false });
    const t1 = process.hrtime.bigint();
    ids = e.getIds();
    best = Math.min(best, Number(t1 - t0) / 1e9);
  }
  fs.writeFileSync(idsOut, Buffer.from(Uint32Array.from(ids).buffer));
  // The same text as prompts of about 1 kB, one encode call each.
  const chunks = [];
  for (let i = 0; i < text.length; i += 1000) chunks.push(text.slice(i, i + 1000));
  let bestChunks = Infinity;
  for (let r = 0; r < 2; ++r) {
    const t0 = process.hrtime.bigint();
    for (const c of chunks) await tok.encode(c, null, { addSpecialTokens: false });
    const t1 = process.hrtime.bigint();
    bestChunks = Math.min(bestChunks, Number(t1 - t0) / 1e9);
  }
  console.log(JSON.stringify({ seconds: best, bytes, mb_per_s: bytes / 1e6 / best, ids: ids.length,
    chunk_seconds: bestChunks, chunk_mb_per_s: bytes / 1e6 / bestChunks }));
})();

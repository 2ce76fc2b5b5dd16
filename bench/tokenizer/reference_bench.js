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
  console.log(JSON.stringify({ seconds: best, bytes, mb_per_s: bytes / 1e6 / best, ids: ids.length }));
})();

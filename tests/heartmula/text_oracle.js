// Oracle for the HeartMuLa text ids: the npm `tokenizers` package on the Llama 3.1
// tokenizer.json, with the file's special tokens added (its single-sequence template).
//   node text_oracle.js TOKENIZER.json IN.json OUT.json
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

(async () => {
  const [file, input, out] = process.argv.slice(2);
  const tok = Tokenizer.fromFile(file);
  const texts = JSON.parse(fs.readFileSync(input, 'utf8'));
  const res = [];
  for (const t of texts) res.push(Array.from((await tok.encode(t, null, { addSpecialTokens: true })).getIds()));
  fs.writeFileSync(out, JSON.stringify(res));
})().catch((e) => { console.error(e); process.exit(1); });

// Reference answers from the Hugging Face `tokenizers` package.
// usage: node oracle.js NODE_MODULES TOKENIZER_JSON REQUEST_JSON OUTPUT_JSON
// The request holds {texts: [...], decode: [[ids]...]}; the output holds, per text,
// the ids without and with special tokens, the decodings, and the vocabulary sizes.
const fs = require('fs');
const path = require('path');
const [modules, tokPath, reqPath, outPath] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, 'tokenizers'));

(async () => {
  let tok;
  try {
    tok = Tokenizer.fromFile(tokPath);
  } catch (e) {
    fs.writeFileSync(outPath, JSON.stringify({ error: String(e && e.message ? e.message : e) }));
    return;
  }
  const req = JSON.parse(fs.readFileSync(reqPath, 'utf8'));
  // (the tokenizer file is only loaded for its own answers; class queries ignore it)
  const out = {
    vocab_size: tok.getVocabSize(true),
    model_vocab_size: tok.getVocabSize(false),
    ids: [], with_special: [], errors: [], decoded: [], decoded_skip: [], tokens: [],
  };
  for (const t of req.texts || []) {
    try {
      const e = await tok.encode(t, null, { addSpecialTokens: false });
      const s = await tok.encode(t, null, { addSpecialTokens: true });
      out.ids.push(Array.from(e.getIds()));
      out.with_special.push(Array.from(s.getIds()));
      out.errors.push(null);
    } catch (e) {
      out.ids.push(null);
      out.with_special.push(null);
      out.errors.push(String(e && e.message ? e.message : e));
    }
  }
  for (const ids of req.decode || []) {
    out.decoded.push(await tok.decode(ids, false));
    out.decoded_skip.push(await tok.decode(ids, true));
  }
  if (req.decode_each) {
    // Each id of [0, decode_each) decoded alone.
    const seqs = [];
    for (let i = 0; i < req.decode_each; ++i) seqs.push([i]);
    out.decoded_each = await tok.decodeBatch(seqs, false);
  }
  for (const id of req.id_to_token || []) {
    const t = tok.idToToken(id);
    out.tokens.push(t === undefined ? null : t);
  }
  if (req.classes) {
    // Per code point: the Whitespace pre-tokenizer's class (w word, s space, o other)
    // and whether each regex matches it.
    const m = require(path.join(modules, 'tokenizers'));
    const cps = req.classes.codepoints;
    const ws = m.whitespacePreTokenizer();
    out.classes = { whitespace: cps.map((c) => {
      const ch = String.fromCodePoint(c);
      const r = ws.preTokenizeString('a' + ch);
      if (r.length === 1 && r[0][0] === 'a' + ch) return 'w';
      if (r.length === 1 && r[0][0] === 'a') return 's';
      return 'o';
    }).join('') };
    for (const pat of req.classes.patterns) {
      const f = { version: '1.0', added_tokens: [], normalizer: null, post_processor: null, decoder: null,
        pre_tokenizer: { type: 'Split', pattern: { Regex: pat }, behavior: 'Removed', invert: false },
        model: { type: 'BPE', vocab: {}, merges: [] } };
      const p = Tokenizer.fromString(JSON.stringify(f)).getPreTokenizer();
      out.classes[pat] = cps.map((c) => {
        const ch = String.fromCodePoint(c);
        const kept = p.preTokenizeString('\u3002' + ch).map((x) => x[0]).join('');
        return kept.endsWith(ch) ? '0' : '1';
      }).join('');
    }
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
